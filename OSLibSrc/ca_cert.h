// The certificate authority the client trusts for the control server.
//
// The built-in value is a public CA certificate (no private key ships with the client). The setting
// "CAFile" (kxsettings.h) names a PEM file to trust instead, e.g. for a private test service.
#pragma once

#include <string>

// PEM text of the built-in CA certificate.
extern const char kBuiltInCACertPem[];

// The CA file named by the setting "CAFile", or an empty string for the built-in certificate.
std::string ConfiguredCAFile();

#include "ca_cert.h"

#include "kxsettings.h"

// EC P-256, SHA-256, CA:TRUE, valid until 2046. Only the certificate is kept; its key is not part of
// the client.
const char kBuiltInCACertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBxDCCAWugAwIBAgIURXlU5f9oE0URYp49CE5gZAZQn/YwCgYIKoZIzj0EAwIw\n"
    "MDESMBAGA1UECgwJUXVhcnJ5Ym94MRowGAYDVQQDDBFRdWFycnlib3ggUm9vdCBD\n"
    "QTAeFw0yNjEyMTgyMDAzNThaFw00NjEyMTMyMDAzNThaMDAxEjAQBgNVBAoMCVF1\n"
    "YXJyeWJveDEaMBgGA1UEAwwRUXVhcnJ5Ym94IFJvb3QgQ0EwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAAQjQGYRbA2aBWbC7K/yi584SsTabSXlLfo5byv4zjg68b0V\n"
    "WHPOqGvW8b6JiEnecXADd3Y8eot38NF9L7BpnYbJo2MwYTAfBgNVHSMEGDAWgBQv\n"
    "lnONA8wDPzgopKfwqBtR+Ff9VDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQE\n"
    "AwIBBjAdBgNVHQ4EFgQUL5ZzjQPMAz84KKSn8KgbUfhX/VQwCgYIKoZIzj0EAwID\n"
    "RwAwRAIgaSxrcuvXv0hm40720u6YxOP3+xV2IITDYapvZ6RPO88CIBtZvFzGhqh/\n"
    "PK0OWWTO1u5ClJ4PB89+PcnQ6/v15tvY\n"
    "-----END CERTIFICATE-----\n"
    ;

std::string ConfiguredCAFile()
{
    return KXSettingGet("CAFile", "");
}

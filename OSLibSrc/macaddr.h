// The hardware address of the machine's primary network interface, as "%x.%x.%x.%x.%x.%x".
//
// Primary: the interface carrying the default route (/proc/net/route), else the first
// non-loopback interface with a non-zero hardware address.
#pragma once

#include <cstddef>

// 0 with text written (cut to size - 1), -1 when size is 5 or less, 5 when no address can be had
// (text untouched; a line on standard output).
int GetMyMacAddr(char* text, size_t size);

// Text form of 6 address bytes into text (cut to size - 1). Returns 0.
int FormatMacAddr(const unsigned char addr[6], char* text, size_t size);

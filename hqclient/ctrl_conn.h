// Connections to the control server (TLS, directly or through the HTTP proxy's CONNECT tunnel), one
// frame each way, and the plain TCP connection to a web host (through the proxy when one is in use).
//
// One connection carries one exchange: connect, send one request frame, read one reply frame, close.
#pragma once

#include "ctrl_frame.h"
#include "ctrl_request.h"
#include "hqsock.h"

// An open, verified TLS connection to host:port, or none (nullptr). The caller closes it with HQSockClose.
HQSockHandle* ConnectCtrlSock(const char* host, int port);

// A connected plain TCP descriptor to host:port, or -1. Through the proxy, the caller speaks HTTP to it.
int ConnectSiteSock(const char* host, int port);

// Compresses text and sends it as one frame: 0, KX_ERROR_COMPRESSION or KX_ERROR_NETWORK_SENDING.
int SendToServer(HQSockHandle* conn, const char* text, int length);
// Sends already compressed data (1 to 8192 bytes) as one frame: 0 or KX_ERROR_NETWORK_SENDING.
int SendZipToServer(HQSockHandle* conn, const unsigned char* data, int length);
// Reads one frame into text (holds *inOutLength + 1 bytes): 0 or KX_ERROR_UNKNOWN_ERROR.
int ReadDataFromServer(HQSockHandle* conn, char* text, int* inOutLength);

// Writes the (unused) HTTP header of a control-server POST; the number of characters written, or -1
// when it does not fit cap.
int GetServerHttpHeaderToBuf(const char* host, int contentLength, char* out, int cap);

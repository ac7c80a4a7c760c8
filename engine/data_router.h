// One job's package exchange with its data router: 12-byte packets of checksum, offset and size, the
// compressed login part that names the job on a new connection, and the optional HTTP wrapping (through
// an HTTP proxy, or straight to the router behind a transparent proxy).
//
// Every step is one request and one reply on the job's own worker thread, touching only that job's record,
// connection and package file. No step takes jobsMutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct JobStru;

constexpr uint32_t DR_OFFSET_UNKNOWN = 0xFFFFFFFFu;  // fileOffset before the router named a resume point
constexpr int DR_PACKET_HEADER_SIZE = 12;
constexpr int DR_UPLOAD_SEGMENT_SIZE = 8192;
constexpr int DR_MAX_REPLY_SIZE = 76032;
constexpr int DR_LOGIN_BUF_SIZE = 1024;
constexpr int DR_HTTP_HEADER_BUF_SIZE = 1024;
constexpr int DR_BRIEF_INFO_BUF_SIZE = 8192;
// A download needs more than this many kilobytes free under KXRootDir, checked before the first
// request of a connection and again before the package grows by more than DR_SPACE_CHECK_STEP bytes.
constexpr unsigned long DR_MIN_FREE_KB = 4096;
constexpr uint32_t DR_SPACE_CHECK_STEP = 2u << 20;
// Accepted download replies collect in a buffer per worker thread that holds two whole replies (and
// the 8 bytes of offset and size read before each) before they are written.
constexpr size_t DR_DOWNLOAD_BUFFER_SIZE = 2 * static_cast<size_t>(DR_MAX_REPLY_SIZE) + 8;
// The disk starts writing a download's bytes in steps of this size, not only at the final flush.
constexpr uint32_t DR_WRITEBACK_STEP = 4u << 20;

// Fills the 12-byte head of a packet whose size data bytes follow it at packet + 12 (the checksum covers
// offset, size and data).
void FillPacketHeader(unsigned char* packet, uint32_t offset, uint32_t size);
// True when checksum matches the 8 bytes offsetSize (offset and size as received) followed by data.
bool PacketChecksumOk(uint32_t checksum, const unsigned char* offsetSize, const unsigned char* data, int size);

// Opens the job's connection when it has none (to the HTTP proxy when one is configured, else to the
// router); 0 connected, -1 not, KX_ERROR_UNKNOWN_ERROR (nothing dialled) when the router's host from
// the server is empty or holds a space, '/', CR, LF or another control character.
int ConnectDataSock(JobStru* job);
// Sends one request: the HTTP header when wrapped, the login part when withLogin, then the packet.
// Returns length when all went out, KX_ERROR_UNKNOWN_ERROR when the job's text for the login part
// cannot be written, -1 when the header or login part could not be built otherwise or sent,
// otherwise the short count of the packet.
int SendToDataRouter(JobStru* job, const unsigned char* packet, int length, int withLogin);
// Writes the HTTP request header for contentLength bytes into out (DR_HTTP_HEADER_BUF_SIZE bytes);
// returns its length (0 and "" when the router's host is unusable, see ConnectDataSock).
int GetDataRouterHttpHeaderToBuf(JobStru* job, int contentLength, char* out);
// Builds the login part into buffer (size bytes, normally DR_LOGIN_BUF_SIZE); returns its total length,
// KX_ERROR_UNKNOWN_ERROR (the job's brief text cannot be written: a value holds CR, LF or does not
// fit), KX_ERROR_COMPRESSION or KX_ERROR_LOGIN_TOO_LARGE.
int GetDRLoginIntoBuf(JobStru* job, unsigned char* buffer, int size);

// One upload step: 0 go on, JOB_STATUS_TRANSFERRED when the router holds the whole package, else a
// failure code of the retry classes.
int UploadFileSegment(JobStru* job, int withLogin);
// One download step: 0 go on, JOB_STATUS_TRANSFERRED when the package is complete and on disk, else a
// failure code of the retry classes. A step that returns 0 on a plain connection has usually sent the
// next step's request already; the step's caller therefore either calls the next step on the same
// thread or closes the connection (CleanupConnection). Accepted bytes may wait in the thread's buffer
// until the next write, the final step or CloseJobDataFile, which writes them.
int DownloadFileSegment(JobStru* job, int withLogin);
// 1 when more than DR_MIN_FREE_KB kilobytes are free under KXRootDir, else 0.
int HaveEnoughDiskSpace();
// Test hook: where HaveEnoughDiskSpace reads the free space (nullptr: KXGetFreeSpace).
void SetFreeSpaceProbe(int (*probe)(const char* path, unsigned long* kb));
// JOB_STATUS_VERIFIED when the checksum of workDir/data equals the job's, else JOB_STATUS_CHECKSUM_MISMATCH.
int CompareFileChecksum(JobStru* job);
// Closes the job's connection (dataSock -1) and drops its key stream.
void CleanupConnection(JobStru* job);
// Closes the job's package file when it is open, after writing the bytes a download step accepted
// and still buffers (on the thread that ran the steps).
void CloseJobDataFile(JobStru* job);

// Starts the Python test service (tests/peer/quarrypeer.py) from a test and talks to its admin API.
// The service plays control server, data router, web host and echo host on 127.0.0.1; see
// tests/peer/README.md for its protocols, faults and JSON shapes.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A small JSON value as the admin API answers it. Strings carry bytes: the service writes every
// protocol byte as one code point U+0000..U+00FF, and this reader turns such code points back into
// single bytes, so texts compare byte for byte with what the client sent.
class PeerJson {
 public:
  enum Type { Null, Bool, Number, String, Array, Object };

  static bool Parse(const std::string& text, PeerJson& out);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Null; }
  // Member or element; a shared null value when it is missing.
  const PeerJson& operator[](const std::string& key) const;
  const PeerJson& operator[](size_t index) const;
  bool Has(const std::string& key) const;
  size_t size() const;  // elements or members
  // Text of a string, the number as written for a number, "true"/"false", "" otherwise.
  std::string AsString() const;
  long long AsInt() const;  // numbers and numeric strings; 0 otherwise
  bool AsBool() const;
  const std::vector<PeerJson>& Items() const { return items_; }
  const std::vector<std::pair<std::string, PeerJson>>& Members() const { return members_; }

 private:
  friend class PeerJsonReader;
  Type type_ = Null;
  bool bool_ = false;
  std::string text_;  // string value or number text
  std::vector<PeerJson> items_;
  std::vector<std::pair<std::string, PeerJson>> members_;
};

// A JSON string literal for a byte string (bytes >= 0x80 become \u00XX, see PeerJson).
std::string PeerJsonQuote(const std::string& bytes);

// One control request the service saw.
struct PeerRequest {
  std::string command;
  std::string version;
  std::vector<std::pair<std::string, std::string>> lines;  // in order, duplicates kept
  std::string raw;    // the whole request text
  std::string reply;  // the reply text the service meant to send
  int code = 0;       // that reply's result code
  std::string fault;  // fault applied to the reply, "" none

  bool Has(const std::string& key) const;                 // case-insensitive
  std::string Value(const std::string& key) const;        // last value, "" when missing
  std::vector<std::string> Values(const std::string& key) const;
};

struct PeerOptions {
  int startTimeoutMs = 120000;          // bound for the ready line (a loaded machine starts it slowly)
  std::vector<std::string> extraArgs;   // more command-line arguments for the service
  bool keepStateDir = false;            // leave the state dir behind after Stop
};

class TestPeer {
 public:
  TestPeer() = default;
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Starts python3 on $QB_PEER_DIR/quarrypeer.py (or the compiled-in QB_PEER_DIR) with a fresh
  // mkdtemp state dir and waits, bounded, for its ready line. False (with a message on stderr)
  // when it does not come up.
  bool Start(const PeerOptions& options = PeerOptions());
  // SIGTERM to the service's process group, bounded wait, then SIGKILL. Safe to call twice.
  void Stop();
  bool Running() const { return pid > 0; }

  // Sets QUARRYBOX_CAFile, ControlServerHost (localhost), ControlServerPort, WebHost, WebPort,
  // EchoHost2, EchoPort and ProbeHosts in this process's environment.
  void PointClientAtPeer() const;

  // One admin call; returns the body (empty on a transport failure, then *status is 0).
  std::string Admin(const std::string& method, const std::string& path,
                    const std::string& jsonBody = "", int* status = nullptr) const;
  // The same, parsed; null when the call or the parse failed.
  PeerJson AdminJson(const std::string& method, const std::string& path,
                     const std::string& jsonBody = "") const;
  // True when a POST answered 200.
  bool Post(const std::string& path, const std::string& jsonBody) const;

  bool Reset(bool keepAccounts = false) const;
  // An account created directly; returns its uid, "" on failure. quotaKb < 0: the default.
  std::string CreateAccount(const std::string& email, const std::string& password,
                            const std::string& uid = "", long long quotaKb = -1) const;
  bool Refuse(const std::string& command, int code, int count = 1) const;
  bool Fault(const std::string& json) const;  // e.g. {"target":"router","kind":"drop","after":2}
  bool ClearFaults() const;
  bool SetVersions(const std::string& json) const;  // {"new_num":"1.11", "min_url": null, ...}
  bool SetConfig(const std::string& json) const;    // {"expire_seconds": -60, ...}
  // Queues a job for an account's polls; returns the job id ("" on failure or for a block
  // without one). Body as README.md's POST /deliver.
  std::string Deliver(const std::string& json) const;

  std::vector<PeerRequest> Requests(const std::string& command = "") const;
  PeerJson Events(const std::string& service = "", const std::string& kind = "") const;
  PeerJson Jobs() const;                               // the "jobs" array
  std::string JobData(const std::string& jobId) const;  // bytes the router holds for the job
  // Polls until at least `count` requests of `command` were seen or timeoutMs passed.
  bool WaitForRequests(const std::string& command, size_t count, int timeoutMs) const;

  int controlPort = 0;
  int routerPort = 0;
  int routerHttpPort = 0;
  int webPort = 0;
  int echoPort = 0;
  int adminPort = 0;
  std::string caFile;
  std::string stateDir;
  pid_t pid = -1;

 private:
  int stdinFd_ = -1;
  bool keepStateDir_ = false;
};

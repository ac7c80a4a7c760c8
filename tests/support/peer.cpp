#include "peer.h"

#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

// Lookups return references, so a miss needs an object that outlives the call. Sharing one null
// value also lets lookups be chained without checking each step.
const PeerJson& NullJson() {
  static const PeerJson kNull;
  return kNull;
}

// The monotonic clock keeps deadlines correct when the wall clock is changed.
long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Each continuation byte carries six bits, and the first byte takes what is left. For example,
// 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The environment wins over the built-in path, and an empty variable counts as unset. The last
// fallback is relative, so it depends on the working directory.
std::string PeerDir() {
  const char* env = getenv("QB_PEER_DIR");
  if (env != nullptr && *env != '\0') return env;
#ifdef QB_PEER_DIR
  return QB_PEER_DIR;
#else
  return "tests/peer";
#endif
}

// Reads one line from fd within the deadline; false on time-out, error or end of stream.
bool ReadLineBounded(int fd, std::string& line, long long deadlineMs) {
  line.clear();
  while (line.size() < 65536) {
    // The time left is worked out again on each pass, so neither interrupted calls nor a slow
    // trickle of bytes can extend the deadline.
    long long left = deadlineMs - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSON reader

class PeerJsonReader {
 public:
  explicit PeerJsonReader(const std::string& t) : t_(t) {}

  // Only white space may follow the value; any other remaining text makes the document invalid.
  bool Document(PeerJson& out) {
    if (!Value(out, 0)) return false;
    Skip();
    return pos_ == t_.size();
  }

 private:
  void Skip() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' ||
                                t_[pos_] == '\r'))
      ++pos_;
  }
  bool Literal(const char* word) {
    size_t n = strlen(word);
    if (t_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  bool Hex4(unsigned& v) {
    // Checking for all four digits first keeps the loop inside the text.
    if (pos_ + 4 > t_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool Str(std::string& out) {
    if (pos_ >= t_.size() || t_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < t_.size()) {
      char c = t_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= t_.size()) return false;
      char e = t_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          // Values below 0x100 stand for raw bytes, not characters, which matches PeerJsonQuote:
          // the bytes C3 A9 are written as two escapes and come back as the same two bytes.
          // Encoding them as UTF-8 here would break that round trip.
          if (cp < 0x100) {
            out += static_cast<char>(cp);  // one protocol byte
            break;
          }
          if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            unsigned lo;
            if (!Hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return false;
            // Each half of a surrogate pair supplies ten bits. D83D and DE00 give 0x10000 + 0xF400
            // + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Value(PeerJson& v, int depth) {
    // Value calls itself for nested items, so this limit bounds the stack that deeply nested input
    // can use.
    if (depth > 64) return false;
    Skip();
    if (pos_ >= t_.size()) return false;
    char c = t_[pos_];
    if (c == '{') {
      v.type_ = PeerJson::Object;
      ++pos_;
      Skip();
      // The empty object is handled before the loop because the loop demands a key. For the same
      // reason a comma before the closing brace is rejected.
      if (pos_ < t_.size() && t_[pos_] == '}') { ++pos_; return true; }
      while (true) {
        Skip();
        std::string key;
        if (!Str(key)) return false;
        Skip();
        if (pos_ >= t_.size() || t_[pos_] != ':') return false;
        ++pos_;
        PeerJson member;
        if (!Value(member, depth + 1)) return false;
        // Members keep their order and duplicates are stored too; lookup by key returns the first.
        v.members_.emplace_back(std::move(key), std::move(member));
        Skip();
        if (pos_ < t_.size() && t_[pos_] == ',') { ++pos_; continue; }
        if (pos_ < t_.size() && t_[pos_] == '}') { ++pos_; return true; }
        return false;
      }
    }
    if (c == '[') {
      v.type_ = PeerJson::Array;
      ++pos_;
      Skip();
      if (pos_ < t_.size() && t_[pos_] == ']') { ++pos_; return true; }
      while (true) {
        PeerJson item;
        if (!Value(item, depth + 1)) return false;
        v.items_.push_back(std::move(item));
        Skip();
        if (pos_ < t_.size() && t_[pos_] == ',') { ++pos_; continue; }
        if (pos_ < t_.size() && t_[pos_] == ']') { ++pos_; return true; }
        return false;
      }
    }
    if (c == '"') {
      v.type_ = PeerJson::String;
      return Str(v.text_);
    }
    if (Literal("true")) { v.type_ = PeerJson::Bool; v.bool_ = true; return true; }
    if (Literal("false")) { v.type_ = PeerJson::Bool; v.bool_ = false; return true; }
    if (Literal("null")) { v.type_ = PeerJson::Null; return true; }
    // What is left must be a number. Its text is kept unconverted, so a long integer loses no
    // digits, and AsInt converts it on request.
    size_t start = pos_;
    while (pos_ < t_.size() && strchr("+-0123456789.eE", t_[pos_]) != nullptr) ++pos_;
    if (pos_ == start) return false;
    v.type_ = PeerJson::Number;
    v.text_ = t_.substr(start, pos_ - start);
    return true;
  }

  // Held by reference, so the text must outlive the reader, as it does in Parse.
  const std::string& t_;
  size_t pos_ = 0;
};

bool PeerJson::Parse(const std::string& text, PeerJson& out) {
  // The reader appends to the members and items it finds, so leftovers from an earlier parse have
  // to go first.
  out = PeerJson();
  PeerJsonReader reader(text);
  if (reader.Document(out)) return true;
  // Drops the partly built tree, so a failed parse leaves a null value.
  out = PeerJson();
  return false;
}

const PeerJson& PeerJson::operator[](const std::string& key) const {
  for (const auto& m : members_)
    if (m.first == key) return m.second;
  return NullJson();
}

const PeerJson& PeerJson::operator[](size_t index) const {
  return index < items_.size() ? items_[index] : NullJson();
}

bool PeerJson::Has(const std::string& key) const {
  for (const auto& m : members_)
    if (m.first == key) return true;
  return false;
}

// Members are counted for anything but an array, so a string or number reports 0, not its length.
size_t PeerJson::size() const { return type_ == Array ? items_.size() : members_.size(); }

std::string PeerJson::AsString() const {
  if (type_ == String || type_ == Number) return text_;
  if (type_ == Bool) return bool_ ? "true" : "false";
  return "";
}

// Accepts numbers sent as strings as well. Conversion stops at the first character that is not a
// digit, so 12.7 gives 12, and text without leading digits gives 0.
long long PeerJson::AsInt() const {
  if (type_ != String && type_ != Number) return 0;
  return strtoll(text_.c_str(), nullptr, 10);
}

// A missing value ends up as 0 and so as false, which lets Start test the ready flag without
// asking whether it is there. The string "true" also gives false, since only its integer value
// counts.
bool PeerJson::AsBool() const { return type_ == Bool ? bool_ : AsInt() != 0; }

std::string PeerJsonQuote(const std::string& bytes) {
  std::string out = "\"";
  // The unsigned type matters: as a negative char, 0xC3 would be printed with leading ff digits
  // instead of as 00c3.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------
// PeerRequest

bool PeerRequest::Has(const std::string& key) const {
  for (const auto& l : lines)
    if (strcasecmp(l.first.c_str(), key.c_str()) == 0) return true;
  return false;
}

// When a key is repeated the last line wins. An absent key and an empty value both give an empty
// string; Has tells them apart.
std::string PeerRequest::Value(const std::string& key) const {
  std::string v;
  for (const auto& l : lines)
    if (strcasecmp(l.first.c_str(), key.c_str()) == 0) v = l.second;
  return v;
}

std::vector<std::string> PeerRequest::Values(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (strcasecmp(l.first.c_str(), key.c_str()) == 0) out.push_back(l.second);
  return out;
}

// ---------------------------------------------------------------------------------------------
// TestPeer

TestPeer::~TestPeer() { Stop(); }

bool TestPeer::Start(const PeerOptions& options) {
  if (pid > 0) return true;
  keepStateDir_ = options.keepStateDir;
  stateDir = MakeTestDir("qbpeer-");
  if (stateDir.empty()) {
    perror("TestPeer: mkdtemp");
    return false;
  }
  std::string script = PeerDir() + "/quarrypeer.py";
  std::vector<std::string> args = {"python3", script, "--state-dir", stateDir};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    close(in[0]); close(in[1]); close(out[0]); close(out[1]);
    return false;
  }
  if (child == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    signal(SIGPIPE, SIG_DFL);
    execvp("python3", argv.data());
    _exit(127);
  }
  setpgid(child, child);  // both sides set it, whichever runs first
  pid = child;
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];  // kept open: the service exits when this process goes away

  std::string line;
  bool got = ReadLineBounded(out[0], line, NowMs() + options.startTimeoutMs);
  close(out[0]);
  PeerJson info;
  if (!got || !PeerJson::Parse(line, info) || !info["ready"].AsBool()) {
    fprintf(stderr, "TestPeer: service did not start (%s)\n", line.c_str());
    Stop();
    return false;
  }
  controlPort = static_cast<int>(info["control_port"].AsInt());
  routerPort = static_cast<int>(info["router_port"].AsInt());
  routerHttpPort = static_cast<int>(info["router_http_port"].AsInt());
  webPort = static_cast<int>(info["web_port"].AsInt());
  echoPort = static_cast<int>(info["echo_port"].AsInt());
  adminPort = static_cast<int>(info["admin_port"].AsInt());
  caFile = info["ca_file"].AsString();
  return true;
}

void TestPeer::Stop() {
  if (pid > 0) {
    // The negative number addresses the whole group rather than the one process.
    kill(-pid, SIGTERM);
    long long deadline = NowMs() + 5000;
    bool reaped = false;
    while (NowMs() < deadline) {
      pid_t r = waitpid(pid, nullptr, WNOHANG);
      // ECHILD means there is no such child left to wait for, so it counts as ended.
      if (r == pid || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      usleep(20000);
    }
    if (!reaped) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // Marks the service as stopped, so another Stop, such as the destructor's, does not signal a
    // reused process number.
    pid = -1;
  }
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
  if (!stateDir.empty() && !keepStateDir_) {
    // The error_code form reports failure without throwing, which matters because the destructor
    // comes through here.
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }
  // Cleared even when the folder is kept, so a caller who wants to look inside must copy the path
  // before stopping.
  stateDir.clear();
}

// Call this after a successful Start, which fills in the ports and the CA path. It changes the
// environment of the test process itself, replacing earlier values.
void TestPeer::PointClientAtPeer() const {
  std::string web = "127.0.0.1:" + std::to_string(webPort);
  std::string probes = web;
  // Five more copies make a comma-separated list of six identical addresses.
  for (int i = 1; i < 6; ++i) probes += "," + web;
  setenv("QUARRYBOX_CAFile", caFile.c_str(), 1);
  setenv("QUARRYBOX_ControlServerHost", "localhost", 1);
  setenv("QUARRYBOX_ControlServerPort", std::to_string(controlPort).c_str(), 1);
  setenv("QUARRYBOX_WebHost", "127.0.0.1", 1);
  setenv("QUARRYBOX_WebPort", std::to_string(webPort).c_str(), 1);
  setenv("QUARRYBOX_EchoHost2", "127.0.0.1", 1);
  setenv("QUARRYBOX_EchoPort", std::to_string(echoPort).c_str(), 1);
  setenv("QUARRYBOX_ProbeHosts", probes.c_str(), 1);
}

std::string TestPeer::Admin(const std::string& method, const std::string& path,
                            const std::string& jsonBody, int* status) const {
  if (status != nullptr) *status = 0;
  if (adminPort <= 0) return "";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(adminPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a service that hangs meets this; a busy machine can keep one that works waiting for seconds.
  struct timeval tv = {60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "";
  }
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!jsonBody.empty() || method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(jsonBody.size()) + "\r\n";
  }
  req += "\r\n" + jsonBody;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return "";
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  long long deadline = NowMs() + 30000;
  char buf[65536];
  while (NowMs() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = reply.find("\r\n\r\n");
  if (reply.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return "";
  size_t sp = reply.find(' ');
  if (status != nullptr && sp != std::string::npos) *status = atoi(reply.c_str() + sp + 1);
  return reply.substr(end + 4);
}

PeerJson TestPeer::AdminJson(const std::string& method, const std::string& path,
                             const std::string& jsonBody) const {
  PeerJson out;
  // An empty or unreadable reply leaves a null value, so callers can look up fields directly and
  // get empty results.
  PeerJson::Parse(Admin(method, path, jsonBody), out);
  return out;
}

bool TestPeer::Post(const std::string& path, const std::string& jsonBody) const {
  int status = 0;
  Admin("POST", path, jsonBody.empty() ? "{}" : jsonBody, &status);
  return status == 200;
}

bool TestPeer::Reset(bool keepAccounts) const {
  return Post("/reset", keepAccounts ? R"({"keep_accounts": true})" : "{}");
}

std::string TestPeer::CreateAccount(const std::string& email, const std::string& password,
                                    const std::string& uid, long long quotaKb) const {
  std::string body = "{\"email\": " + PeerJsonQuote(email) +
                     ", \"password\": " + PeerJsonQuote(password);
  if (!uid.empty()) body += ", \"uid\": " + PeerJsonQuote(uid);
  // A quota of 0 is sent; a negative one means the field is left out.
  if (quotaKb >= 0) body += ", \"quota_kb\": " + std::to_string(quotaKb);
  body += "}";
  return AdminJson("POST", "/accounts", body)["uid"].AsString();
}

bool TestPeer::Refuse(const std::string& command, int code, int count) const {
  return Post("/refuse", "{\"command\": " + PeerJsonQuote(command) +
                             ", \"code\": " + std::to_string(code) +
                             ", \"count\": " + std::to_string(count) + "}");
}

bool TestPeer::Fault(const std::string& json) const { return Post("/fault", json); }

bool TestPeer::ClearFaults() const {
  // The second request is sent only if the first succeeded.
  return Post("/fault", R"({"clear": true})") && Post("/refuse", R"({"clear": true})");
}

bool TestPeer::SetVersions(const std::string& json) const { return Post("/versions", json); }

bool TestPeer::SetConfig(const std::string& json) const { return Post("/config", json); }

std::string TestPeer::Deliver(const std::string& json) const {
  return AdminJson("POST", "/deliver", json)["job_id"].AsString();
}

std::vector<PeerRequest> TestPeer::Requests(const std::string& command) const {
  std::string path = "/requests";
  // The command goes into the query unescaped, so it may hold only characters that are valid
  // there.
  if (!command.empty()) path += "?command=" + command;
  // The reply needs a name of its own: the loop walks references into it, and a temporary would be
  // gone before the first pass.
  PeerJson all = AdminJson("GET", path);
  std::vector<PeerRequest> out;
  for (const PeerJson& r : all["requests"].Items()) {
    PeerRequest req;
    req.command = r["command"].AsString();
    req.version = r["version"].AsString();
    req.raw = r["raw"].AsString();
    req.reply = r["reply"].AsString();
    req.code = static_cast<int>(r["code"].AsInt());
    req.fault = r["fault"].AsString();
    // Each line arrives as a pair of key and value; a missing half becomes an empty string.
    for (const PeerJson& l : r["lines"].Items()) req.lines.emplace_back(l[0].AsString(), l[1].AsString());
    out.push_back(std::move(req));
  }
  return out;
}

PeerJson TestPeer::Events(const std::string& service, const std::string& kind) const {
  std::string path = "/events";
  std::string sep = "?";
  // The separator changes to an ampersand once the first filter is in place, so either filter also
  // works alone.
  if (!service.empty()) { path += sep + "service=" + service; sep = "&"; }
  if (!kind.empty()) path += sep + "kind=" + kind;
  PeerJson all = AdminJson("GET", path);
  PeerJson events = all["events"];
  return events;
}

PeerJson TestPeer::Jobs() const {
  PeerJson all = AdminJson("GET", "/jobs");
  PeerJson jobs = all["jobs"];
  return jobs;
}

std::string TestPeer::JobData(const std::string& jobId) const {
  int status = 0;
  std::string body = Admin("GET", "/jobs/" + jobId + "/data", "", &status);
  // Without the status check, the text of an error reply would pass for job data.
  return status == 200 ? body : std::string();
}

bool TestPeer::WaitForRequests(const std::string& command, size_t count, int timeoutMs) const {
  long long deadline = NowMs() + timeoutMs;
  while (true) {
    // The check comes before the deadline test, so even a time-out of 0 asks once. The count is
    // the total the service reports, not just requests made since this call.
    if (Requests(command).size() >= count) return true;
    if (NowMs() >= deadline) return false;
    usleep(50000);
  }
}

// A big mailbox: one InBox of QB_BENCH_MAILBOX_MESSAGES messages (10,000 by default), opened by the model,
// opened in the main window (offscreen, painted as on a screen), and refreshed after a transfer files one more message.
// Each is timed against the reference: a loop that lists the folder and reads every message's info and
// letter files with read(2) (open, read, close; nothing parsed), the least any loader must do. The model
// reads a big folder on several threads, so the reference is measured two ways, each against the model
// run the same way: with the process pinned to one core (model and reference on one thread), and free,
// the reference's reads split over as many threads as the model's. Rounds interleave ours and the
// reference (reference, model, reference, window, reference, refresh, ...), and the pinned and the free
// rounds one another; the median ratio and the spread over the rounds are printed, with the heap bytes a
// loaded message costs (mallinfo2) with and without its texts.
//
//   QB_BENCH_MAILBOX_MESSAGES  messages in the InBox (scripts/bench.sh --quick uses 1,000)
//   QB_BENCH_MAILBOX_ROUNDS    timed rounds of each kind after one warm-up round (default 7)
//   QB_BENCH_DIR               where the scratch client root is made (default /tmp)
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QEvent>
#include <QTableView>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ClientDirWrapper.h"
#include "JobWrapper.h"
#include "MailFolder.h"
#include "MailboxListController.h"
#include "MainWindowController.h"
#include "ProgressWindowController.h"
#include "UserAccount.h"
#include "accounts.h"
#include "client_globals.h"
#include "crypto.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "resources_init.h"
#include "user_defaults.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kEmail = "alice@example.com";

long EnvLong(const char* name, long fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : fallback;
}

[[noreturn]] void Die(const std::string& what) {
    fprintf(stderr, "bench_mailbox: %s\n", what.c_str());
    exit(1);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp || fwrite(bytes.data(), 1, bytes.size(), fp) != bytes.size() || fclose(fp) != 0) Die("write " + path);
}

// The info file as the client stores it (compressed, scrambled), written without the writer's syncs so
// that making 10,000 messages takes seconds.
void WriteInfo(const JobStru& job, const std::string& path) {
    char text[kJobInfoBufSize];
    if (SerializeJobInfoToBuf(&job, text, 0, sizeof text) != 0) Die("serialize");
    std::vector<unsigned char> packed(compressBound(strlen(text)));
    uLongf len = packed.size();
    if (compress(packed.data(), &len, reinterpret_cast<const Bytef*>(text), strlen(text)) != Z_OK) Die("compress");
    ApplyXOR(packed.data(), static_cast<int>(len));
    WriteFile(path, std::string(reinterpret_cast<const char*>(packed.data()), len));
    if (FlashJobStateToFile(job.states, path.c_str()) != 0) Die("state " + path);
}

// One received message as the engine files it: two recipients, one to three attachments, a letter of
// a few hundred bytes; every third one read.
void MakeMessage(const std::string& folder, const std::string& id, int n) {
    const std::string dir = folder + "/" + id;
    if (mkdir(dir.c_str(), 0755) != 0) Die("mkdir " + dir);
    JobStru job;
    MallocJobStru(&job);
    MallocAttachmentInfoForJob(&job);
    snprintf(job.jobId, kJobIdSize, "%s", id.c_str());
    snprintf(job.senderAcct, kJobTextSize, "sender%d@example.org/PC", n % 97);
    snprintf(job.senderEmail, kJobTextSize, "sender%d@example.org", n % 97);
    job.nReceivers = 2;
    snprintf(job.receiverAcct[0], kJobTextSize, "%s/PC", kEmail);
    snprintf(job.receiverEmail[0], kJobTextSize, "%s", kEmail);
    snprintf(job.receiverAcct[1], kJobTextSize, "carol%d@example.net/PC", n % 13);
    snprintf(job.receiverEmail[1], kJobTextSize, "carol%d@example.net", n % 13);
    snprintf(job.checksum, kJobTextSize, "%u", 1000000u + static_cast<unsigned>(n));
    job.fileSize = 40000u + static_cast<uint32_t>(n);
    snprintf(job.dataRouterIp, kJobTextSize, "10.0.%d.%d", n % 200, n % 250);
    snprintf(job.issueTime, kJobTextSize, "1-12-2026 10:%02d:%02d", n % 60, n % 60);
    snprintf(job.expireTime, kJobTextSize, "15-12-2026 10:%02d:%02d", n % 60, n % 60);
    job.status = 0;
    job.uIndex = 1;
    job.states = n % 3 == 0 ? 1 : 0;
    const int atts = 1 + n % 3;
    SetAttachmentCount(job.attachmentInfo, atts);
    for (int i = 0; i < atts; ++i) {
        std::string name = "Quarterly report " + std::to_string(n) + " part " + std::to_string(i) + ".pdf";
        SetAttachmentName(job.attachmentInfo, i, name.c_str());
        job.attachmentInfo->attFileSize[i] = 10000u + static_cast<uint32_t>(i * 977 + n);
    }
    WriteInfo(job, dir + "/info");
    std::string body = "Hello,\n\nhere are the figures for week " + std::to_string(n % 52) +
                       ". The totals are in the second file; the first one holds the notes from the "
                       "meeting.\n\nRegards\n";
    body += std::string(static_cast<size_t>(100 + n % 300), 'x') + "\n";
    std::string subject = "Figures, week " + std::to_string(n % 52) + " (" + std::to_string(n) + ")";
    if (SaveJobLetterToFile(subject.c_str(), body.c_str(), (dir + "/letter").c_str()) != 0) Die("letter");
    FreeJobStru(&job);
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Reads one file whole with read(2) into buf; its bytes, -1 when it cannot be opened.
long ReadWhole(const std::string& path, std::vector<char>& buf) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    return total;
}

// Reads the info and letter of each named message; the messages read, and their bytes in *bytes.
size_t ReadMessages(const std::string& folder, const std::string* first, const std::string* last, long* bytes) {
    std::vector<char> buf(64 * 1024);
    std::string path;
    size_t read = 0;
    *bytes = 0;
    for (const std::string* name = first; name != last; ++name) {
        path = folder + "/" + *name + "/info";
        const long info = ReadWhole(path, buf);
        if (info < 0) continue;
        path = folder + "/" + *name + "/letter";
        const long letter = ReadWhole(path, buf);
        if (letter < 0) continue;
        *bytes += info + letter;
        ++read;
    }
    return read;
}

// The reference, the floor any loader sits on: list the folder, then open, read and close each
// message's info and letter, nothing parsed, unpacked or kept; the reads split into as many contiguous
// parts as there are threads, the calling thread taking the first, as the model splits its own.
double ReadReference(const std::string& folder, size_t expect, size_t threads) {
    const auto t0 = Clock::now();
    std::vector<std::string> names;
    names.reserve(expect);
    DIR* d = opendir(folder.c_str());
    if (!d) Die("opendir " + folder);
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    threads = std::max<size_t>(1, std::min(threads, names.size()));
    const size_t part = (names.size() + threads - 1) / threads;
    std::vector<size_t> read(threads, 0);
    std::vector<long> bytes(threads, 0);
    std::vector<std::thread> workers;
    auto range = [&](size_t t) {
        const std::string* b = names.data() + std::min(names.size(), t * part);
        const std::string* e = names.data() + std::min(names.size(), (t + 1) * part);
        read[t] = ReadMessages(folder, b, e, &bytes[t]);
    };
    for (size_t t = 1; t < threads; ++t) workers.emplace_back(range, t);
    range(0);
    for (std::thread& w : workers) w.join();
    const auto t1 = Clock::now();
    size_t total = 0;
    long totalBytes = 0;
    for (size_t t = 0; t < threads; ++t) {
        total += read[t];
        totalBytes += bytes[t];
    }
    if (total != expect || totalBytes <= 0) Die("reference read " + std::to_string(total) + " messages");
    return Seconds(t0, t1);
}

const AccountFolder* InboxInfo() {
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    if (!list || list->count < 1) Die("no account list");
    AccountInfo* a = list->accounts[0];
    for (int i = 0; i < a->folderCount; ++i)
        if (a->folders[i] && strcmp(a->folders[i]->type, "Inbox") == 0) return a->folders[i];
    Die("no InBox");
}

size_t HeapInUse() { return mallinfo2().uordblks; }

struct ModelRun {
    double seconds;
    size_t bytes;       // heap growth while the folder loaded
    size_t textBytes;   // of that, the messages' subjects, letters and attachment names
};

ModelRun LoadModel(size_t expect) {
    const size_t before = HeapInUse();
    const auto t0 = Clock::now();
    auto folder = MailFolder::mailFolderWithNativeFolderInfo(InboxInfo(), QString::fromLatin1(kEmail));
    const JobWrapperList& jobs = folder->jobWrappers();
    const auto t1 = Clock::now();
    const size_t after = HeapInUse();
    if (jobs.size() != expect) Die("model loaded " + std::to_string(jobs.size()) + " messages");
    size_t texts = 0;
    for (const auto& j : jobs) {
        const JobStru& r = j->nativeJob();
        texts += (r.subject ? strlen(r.subject) + 1 : 0) + (r.msg ? strlen(r.msg) + 1 : 0);
        for (int i = 0; i < j->attachmentCount(); ++i) texts += strlen(AttachmentNameAt(r.attachmentInfo, i)) + 1;
    }
    return {Seconds(t0, t1), after > before ? after - before : 0, texts};
}

// Counts the paint events one widget gets.
class PaintCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

struct Window {
    std::unique_ptr<MainWindowController> main;
    std::unique_ptr<MailboxListController> outline;
    PaintCounter tablePaints;
    ~Window() {
        outline.reset();
        main.reset();
    }
};

void SelectInbox(MailboxListController& outline) {
    for (int row = 0; row < outline.numberOfRows(); ++row) {
        auto* f = qobject_cast<MailFolder*>(outline.itemAtRow(row));
        if (f && f->accountName() == QLatin1String(kEmail) && f->folderType() == QLatin1String("Inbox")) {
            outline.selectRow(row);
            return;
        }
    }
    Die("InBox not in the outline");
}

// The window paints what it has to, as on a screen: its pending updates go into its backing store
// (all of it when it first shows, the changed parts after a refresh). The message table must be among
// them.
void Paint(Window& w) {
    const int before = w.tablePaints.count;
    for (int i = 0; i < 20 && w.tablePaints.count == before; ++i) QCoreApplication::processEvents();
    if (w.tablePaints.count == before) Die("the message table was not painted");
}

int Rows(Window& w) { return w.main->currentDetailsTable()->model()->rowCount(); }

// The main window made, the InBox selected and the window painted.
double OpenWindow(Window& w, int expect) {
    const auto t0 = Clock::now();
    w.main = std::make_unique<MainWindowController>();
    w.outline = std::make_unique<MailboxListController>();
    w.outline->awakeFromNib(w.main->folderOutline());
    w.main->setMailboxListController(w.outline.get());
    if (!w.main->awakeFromNib({QStringLiteral("quarrybox")})) Die("main window");
    SelectInbox(*w.outline);
    w.main->currentDetailsTable()->viewport()->installEventFilter(&w.tablePaints);
    Paint(w);
    const auto t1 = Clock::now();
    if (Rows(w) != expect) Die("window shows " + std::to_string(Rows(w)) + " rows");
    return Seconds(t0, t1);
}

// A download finished: the engine moved the message from Receiving into the InBox and counted it.
// *grown: heap bytes held afterwards beyond what was held before (a second copy of the folder would
// show here).
double RefreshAfterTransfer(Window& w, const std::string& from, const std::string& to, int expect,
                            double* grown) {
    if (rename(from.c_str(), to.c_str()) != 0) Die("move " + from);
    gMsgNumChanged.fetch_add(1);
    const size_t before = HeapInUse();
    const auto t0 = Clock::now();
    w.main->checkForClientUpdateFlag();
    Paint(w);
    const auto t1 = Clock::now();
    *grown = double(HeapInUse()) - double(before);
    if (Rows(w) != expect) Die("after the refresh the window shows " + std::to_string(Rows(w)) + " rows");
    return Seconds(t0, t1);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Report(const char* what, const std::vector<double>& ratios, const std::vector<double>& ours,
            const std::vector<double>& refs, double limit) {
    const double med = Median(ratios);
    printf("%-8s %6.2fx  (spread %.2f-%.2fx over %zu rounds; ours %.1f ms, reference %.1f ms, medians)  "
           "goal <= %.1fx: %s\n",
           what, med, *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), ratios.size(), Median(ours) * 1e3,
           Median(refs) * 1e3, limit, med <= limit ? "met" : "NOT MET");
}

// The timings of one way of running (pinned to one core, or free on the model's threads).
struct Figures {
    std::vector<double> refs[3], model, window, refresh, rModel, rWindow, rRefresh;
    std::vector<double> perMessage, perMessageBeyondTexts, refreshGrowth;
    size_t threads = 1;  // the model's, and so the reference's

    void report() const {
        std::vector<double> allRefs = refs[0];
        allRefs.insert(allRefs.end(), refs[1].begin(), refs[1].end());
        Report("model", rModel, model, allRefs, 2.0);
        Report("window", rWindow, window, allRefs, 3.0);
        Report("refresh", rRefresh, refresh, refs[2], 0.5);
    }
};

// One round: reference, model, reference, window, reference, refresh. The warm-up round is not kept.
void Round(Figures& f, const std::string& inbox, const std::string& incoming, const std::string& arriving,
           size_t count, bool keep) {
    f.threads = MailFolder::readThreadsFor(count);
    const double ref1 = ReadReference(inbox, count, f.threads);
    const ModelRun m = LoadModel(count);
    const double ref2 = ReadReference(inbox, count, f.threads);
    Window w;
    const double win = OpenWindow(w, int(count));
    const double ref3 = ReadReference(inbox, count, f.threads);
    double grown = 0;
    const double fresh =
        RefreshAfterTransfer(w, incoming + "/" + arriving, inbox + "/" + arriving, int(count) + 1, &grown);
    // Back where it came from, outside the clock, so every round refreshes the same change.
    if (rename((inbox + "/" + arriving).c_str(), (incoming + "/" + arriving).c_str()) != 0) Die("move back");
    gMsgNumChanged.fetch_add(1);
    w.main->checkForClientUpdateFlag();
    if (Rows(w) != int(count)) Die("the message moved out still shows");
    if (!keep) return;  // warm-up: page cache, fonts, first layout load
    f.refs[0].push_back(ref1);
    f.refs[1].push_back(ref2);
    f.refs[2].push_back(ref3);
    f.model.push_back(m.seconds);
    f.window.push_back(win);
    f.refresh.push_back(fresh);
    f.rModel.push_back(m.seconds / ((ref1 + ref2) / 2));
    f.rWindow.push_back(win / ((ref2 + ref3) / 2));
    f.rRefresh.push_back(fresh / ref3);
    f.refreshGrowth.push_back(grown);
    f.perMessage.push_back(double(m.bytes) / double(count));
    f.perMessageBeyondTexts.push_back((double(m.bytes) - double(m.textBytes)) / double(count));
}

}  // namespace

int main(int argc, char** argv) {
    const long messages = EnvLong("QB_BENCH_MAILBOX_MESSAGES", 10000);
    const long rounds = EnvLong("QB_BENCH_MAILBOX_ROUNDS", 7);
    const char* baseEnv = getenv("QB_BENCH_DIR");
    std::string tmpl = std::string(baseEnv && *baseEnv ? baseEnv : "/tmp") + "/qb_bench_mailbox_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) Die("no scratch folder under " + tmpl);
    const std::string base = buf.data();
    const std::string root = base + "/root";
    // Private settings and data: the benchmark never reads or writes the user's own.
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QbInitResources();
    SetUserDefaultBool("HasLaunchedBefore", true);
    ProgressWindowController::initWithWindow();

    if (mkdir(root.c_str(), 0700) != 0) Die("mkdir " + root);
    WriteFile(root + "/kxaccounts.info", std::string(kEmail) + "\t" + kEmail + "/PC\t\tu1\n");
    ClientDirWrapper::sharedInstance()->setRootDirectoryPath(QString::fromStdString(root));
    if (SetKXRootDir(root.c_str()) != 0) Die("client root");
    if (!ClientDirWrapper::sharedInstance()->accounts()) Die("account list");
    const std::string inbox = root + "/" + kEmail + "/Inbox";
    const std::string incoming = root + "/" + kEmail + "/Incoming";

    printf("bench_mailbox: %ld messages, %ld rounds, in %s\n", messages, rounds, base.c_str());
    fflush(stdout);
    for (long n = 0; n < messages; ++n) MakeMessage(inbox, std::to_string(2000000 + n), static_cast<int>(n));
    const std::string arriving = std::to_string(1000000);
    MakeMessage(incoming, arriving, 7);
    const size_t count = static_cast<size_t>(messages);
    if (Names(inbox).size() != count) Die("InBox not made");

    // The pinned rounds run on the CPU the benchmark started on; the free ones on every CPU it may use.
    // The folder reader takes its thread count from the CPUs the calling thread may run on.
    cpu_set_t everywhere;
    CPU_ZERO(&everywhere);
    if (sched_getaffinity(0, sizeof everywhere, &everywhere) != 0) Die("sched_getaffinity");
    const int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu >= 0 ? cpu : 0, &one);
    Figures pinned, threaded;
    for (long r = 0; r <= rounds; ++r) {
        if (sched_setaffinity(0, sizeof one, &one) != 0) Die("sched_setaffinity");
        Round(pinned, inbox, incoming, arriving, count, r > 0);
        if (sched_setaffinity(0, sizeof everywhere, &everywhere) != 0) Die("sched_setaffinity");
        Round(threaded, inbox, incoming, arriving, count, r > 0);
    }
    printf("-- one core (pinned to CPU %d): model and reference on one thread\n", cpu);
    pinned.report();
    printf("-- free: model and reference each on %zu thread%s\n", threaded.threads, threaded.threads == 1 ? "" : "s");
    threaded.report();
    const double beyond = Median(threaded.perMessageBeyondTexts);
    printf("memory   %.0f bytes per loaded message, %.0f beyond its texts (median)  goal <= 16384: %s\n",
           Median(threaded.perMessage), beyond, beyond <= 16384 ? "met" : "NOT MET");
    printf("memory   a refresh left the heap %.0f KB larger (median; the folder itself holds %.0f KB)\n",
           Median(threaded.refreshGrowth) / 1024, Median(threaded.perMessage) * double(count) / 1024);
    if (!getenv("QB_KEEP_BENCH_DIRS")) {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
    return 0;
}

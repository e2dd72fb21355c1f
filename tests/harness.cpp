/*
 * Runs the built programs as child processes for the tests and gives each test a private folder
 * with the two FIFOs of a link. The suite's set-up copies the programs into a shared folder once,
 * and each test's folder is then made below it, so the suite's set-up must come first. A Process
 * spawns its child with both outputs on pipes; pump() moves what arrives into one stored Outcome,
 * which the waiting methods search and finish() completes with the exit status or signal. Clients
 * and launchers are thin layers over it. Above them, helpers play the launcher's part in a thread,
 * or start many callers at once and kill some of them.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "by_hand.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

using clock = std::chrono::steady_clock;

// The command that runs the programs of this build here: the build's
// emulator, or what IHM_TEST_EMULATOR says where it is set (empty on the
// board's own kernel, which runs them itself).
std::vector<std::string> emulator()
{
    // Set but empty counts as set: no words come out and the programs run directly. Words are
    // split at white space alone, with no quoting, so neither the emulator's path nor an option
    // may hold a space.
    const char *set = getenv("IHM_TEST_EMULATOR");
    std::vector<std::string> words;
    std::istringstream in(set != nullptr ? set : IHM_TEST_EMULATOR);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// What SuiteFolder made.
struct Staging {
    // Stays empty until mkdtemp has succeeded, which the suite's TearDown takes to mean that there
    // is nothing to remove.
    std::string folder;
    std::string bin;
    std::string client;
    std::string lanceur_demo;
    std::string launcher_kind;
    std::string reply_swapper;
};

Staging &staging()
{
    static Staging made;
    return made;
}

// A folder made with `mode`, whatever the umask.
void make_folder(const std::string &path, mode_t mode)
{
    // The umask may take bits off the mode given to mkdir but not off chmod's, hence both calls.
    // The assertions leave only this function, so a caller has to wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

// A copy of the built program `built` in `bin`, that every user may run.
std::string stage(const std::string &bin, const char *built)
{
    // Only the file name is kept, so two built programs of the same name would collide in `bin`,
    // where copy_file refuses to overwrite and throws.
    const std::string copy = bin + "/" + fs::path(built).filename().string();
    fs::copy_file(built, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

} // namespace

// The reference is to the one static Staging, so it stays valid through the run, but the path is
// empty until the suite's SetUp has staged the program.
const std::string &staged::client()
{
    return staging().client;
}

const std::string &staged::lanceur_demo()
{
    return staging().lanceur_demo;
}

const std::string &staged::launcher_kind()
{
    return staging().launcher_kind;
}

const std::string &staged::reply_swapper()
{
    return staging().reply_swapper;
}

void SuiteFolder::SetUp()
{
    Staging &s = staging();
    // /tmp itself, not $TMPDIR, which may be private to the user. Made by
    // mkdtemp, so no one else's; others may pass through it, not list it.
    // Root trusts it, its own in a sticky folder of root's, as it trusts
    // the tests' folders below it.
    std::string templ = "/tmp/ihm-tests.XXXXXX";
    // mkdtemp writes the real name over the X's, in place; `templ` is the folder's path only after
    // this call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ << ": " << strerror(errno);
    s.folder = templ;
    // mkdtemp makes the folder 0700, which would keep a program run as another user from reaching
    // its own binary or its test's folder.
    ASSERT_EQ(chmod(s.folder.c_str(), 0711), 0) << strerror(errno);
    s.bin = s.folder + "/bin";
    ASSERT_NO_FATAL_FAILURE(make_folder(s.bin, 0711));
    s.client = stage(s.bin, BUILT_CLIENT);
    s.lanceur_demo = stage(s.bin, BUILT_LANCEUR_DEMO);
    s.launcher_kind = stage(s.bin, BUILT_LAUNCHER_KIND);
    s.reply_swapper = stage(s.bin, BUILT_REPLY_SWAPPER);
}

void SuiteFolder::TearDown()
{
    const Staging &s = staging();
    if (s.folder.empty())
        return;
    // With an error code, a removal that fails is reported as a test failure instead of thrown as
    // an exception out of the tear-down.
    std::error_code ec;
    fs::remove_all(s.bin, ec);
    EXPECT_FALSE(ec) << s.bin << ": " << ec.message();
    // Not empty: the folders of failed cases are left in it.
    if (rmdir(s.folder.c_str()) != 0)
        std::printf("[  folder  ] the failed cases' folders are in %s\n", s.folder.c_str());
}

bool emulated()
{
    // Worked out at the first call and kept, while Process asks emulator() again at each spawn: a
    // change of IHM_TEST_EMULATOR in mid-run would reach the second and not the first.
    static const bool yes = !emulator().empty();
    return yes;
}

// A build for another machine runs emulated, in user mode or a whole
// emulated board: slower either way.
int ms(int n)
{
    // The size of a string literal counts its final null, so an empty one has size 1 and anything
    // longer means a cross build: ms(2000) is then 10000. The build decides this, not the
    // environment variable, so limits stay stretched even where that variable turns the emulator
    // off.
    constexpr bool cross_built = sizeof IHM_TEST_EMULATOR > 1;
    return cross_built ? n * 5 : n;
}

// Puts together the text of one whole exchange, in the order of its steps. The command and the
// result get their newline here; the answer is put in as it is, so a newline it needs must come
// with it.
std::string trace_of(const std::string &command, const std::string &answer, int res)
{
    return text::created + text::request_open + text::arguments + command + "\n" + text::request_closed +
           text::reply_open + text::read + answer + text::reply_closed + text::unlinked + text::result +
           std::to_string(res) + "\n";
}

// The search resumes one character after each match, so overlapping ones count: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

Process::Process(const std::string &dir, const std::string &program, const std::vector<std::string> &args,
                 const Spawn &how)
{
    // The order on the command line is prefix, emulator, program, arguments, so a prefix such as
    // setpriv runs natively and starts the emulator. With `native` the emulator is left out, and
    // the prefix or the program is run directly.
    std::vector<std::string> words = how.prefix;
    if (!how.native) {
        const std::vector<std::string> emulated = emulator();
        words.insert(words.end(), emulated.begin(), emulated.end());
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of `words`, which must not change or go away before
    // posix_spawnp has returned.
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of other children spawned meanwhile. One that held a
    // write end would put off the end of file that finish() waits for. The copies dup2 makes on 1
    // and 2 do not carry the flag, so the child keeps those.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child carries out the actions in the order they are added. The change of folder comes
    // first, so a relative `out_file` is looked up in the test's folder, as are the relative FIFO
    // paths in the arguments.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (how.out_file.empty())
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, how.out_file.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // After the standard descriptors are set up, so that 0, 1 or 2 can be left closed. The
    // descriptor given comes last and may therefore take a number just closed.
    for (const int fd : how.closed)
        posix_spawn_file_actions_addclose(&fa, fd);
    if (how.given >= 0)
        posix_spawn_file_actions_adddup2(&fa, how.given, how.given_as);
    // Every signal a test sends, and SIGPIPE, which the test ignores, have
    // their default action in the programs, and none is blocked, whatever
    // the test inherited: a shell starts a background job with INT and
    // QUIT ignored, nohup ignores HUP.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
                          SIGXCPU, SIGXFSZ, SIGPIPE})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    own_group_ = how.own_group;
    // Group 0 means a new group whose number is the child's own pid, which is what lets kill_it()
    // reach the child's descendants through -pid_.
    if (own_group_)
        posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                       (own_group_ ? POSIX_SPAWN_SETPGROUP : 0)));
    // The child gets the test's environment as it is at this moment, so a setenv made just before
    // a spawn reaches it.
    const int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or its own copies would keep the pipes open and no
    // end of file would ever be read.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("spawn " + words[0] + ": " + strerror(rc));
    }
}

void Process::kill_it() const
{
    // A negative number addresses the whole group: for pid 500 with its own group, kill(-500) also
    // ends what the child forked, such as a program run under a tracer.
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

Process::~Process()
{
    // Still positive only if finish() has not reaped the child. The wait after the kill leaves no
    // zombie, and whatever the child wrote before it died is still in the pipes for the log below.
    if (pid_ > 0) {
        kill_it();
        waitpid(pid_, nullptr, 0);
    }
    if (!log_if_failed_.empty() && ::testing::Test::HasFailure()) {
        read_available();
        // Opened to append, so several launchers of one test share the log without wiping each
        // other's lines.
        std::ofstream(log_if_failed_, std::ios::app) << got_.out << got_.err;
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

// Waits once, up to the limit, and takes at most one buffer from each output, so callers loop.
// False means that both outputs were already closed; true does not promise that anything was read.
bool Process::pump(int timeout_ms)
{
    if (outputs_closed())
        return false;
    // poll skips a negative descriptor and reports no event for it, so an output already closed
    // needs no special case. After an EINTR the events are still the zeros set here, and the loop
    // below reads nothing.
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) < 0 && errno != EINTR)
        throw std::runtime_error("poll: " + std::string(strerror(errno)));
    int *fds[2] = {&out_fd_, &err_fd_};
    std::string *texts[2] = {&got_.out, &got_.err};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP may come without POLLIN once the writers are gone; the read then returns 0, and
        // that is how the end is noticed.
        if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        const ssize_t n = read(*fds[i], buf, sizeof buf);
        if (n > 0) {
            texts[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return true;
}

// Searches everything printed so far, not just new output, so a line that came before the call is
// found at once. Gives up when the time is over or when both outputs have closed without the text.
bool Process::wait_for_output(std::string_view text, int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got_.out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0 || !pump(static_cast<int>(left.count())))
            return false;
    }
    return true;
}

// Takes what is already in the pipes without waiting: it pumps with no delay until a round adds no
// byte.
void Process::read_available()
{
    std::size_t before = 0;
    do {
        before = got_.out.size() + got_.err.size();
    } while (pump(0) && got_.out.size() + got_.err.size() > before);
}

// Reads both outputs to their end before it waits for the exit; waiting first could lock up
// against a child blocked on a full pipe. A descendant that keeps an output open holds this up
// too, until the limit. Past the limit the child is killed, and `timed_out` tells that kill from
// one a test sent.
Outcome Process::finish(int timeout_ms)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!outputs_closed()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            got_.timed_out = true;
            kill_it();
            break;
        }
        pump(static_cast<int>(left.count()));
    }
    int wstatus = 0;
    // Outputs closed, so the exit is near; a child that closed them early
    // and lingers still gets the rest of the limit.
    while (waitpid(pid_, &wstatus, WNOHANG) == 0) {
        if (clock::now() >= deadline) {
            got_.timed_out = true;
            kill_it();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Once reaped, the number may be given to another process, so signal() and the destructor must
    // no longer use it.
    pid_ = -1;
    if (WIFEXITED(wstatus))
        got_.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        got_.signal = WTERMSIG(wstatus);
    return got_;
}

// Goes to the child alone, even if it leads a group, unlike kill_it(). After finish() it does
// nothing.
void Process::signal(int sig) const
{
    if (pid_ > 0)
        kill(pid_, sig);
}

Client::Client(const std::string &dir, const std::vector<std::string> &args, const Spawn &how)
    : Process(dir, staged::client(), args, how)
{
}

namespace {

// Relative to the test's folder, which Process makes the child's working directory.
std::vector<std::string> with_fifos(std::vector<std::string> options)
{
    options.insert(options.end(), {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"});
    return options;
}

// The stand-in's arguments, the test folder's request FIFO removed first:
// it makes its own, owned by the user it runs as.
std::vector<std::string> stand_in_args(const std::string &dir, const std::vector<std::string> &options)
{
    (void)unlink((dir + "/fifo/ihm_lanceur.fifo").c_str()); // none there is as good
    return with_fifos(options);
}

// Waits for a launcher's line saying it serves its FIFOs.
void expect_ready(Process &launcher, const std::string &line)
{
    // Not fatal, since it is called from constructors: the test is marked failed but goes on with
    // a launcher that may not be serving.
    EXPECT_TRUE(launcher.wait_for_output(line, ms(10000))) << "the launcher did not start: " << launcher.output();
}

} // namespace

LanceurDemo::LanceurDemo(const std::string &dir, const std::vector<std::string> &options, const Spawn &how)
    : Process(dir, staged::lanceur_demo(), stand_in_args(dir, options), how)
{
    log_if_failed_ = dir + "/launcher.log";
    expect_ready(*this, "attente sur fifo/ihm_lanceur.fifo");
}

Outcome LanceurDemo::stop()
{
    signal(SIGTERM);
    return finish(ms(10000));
}

// Unlike LanceurDemo, it leaves the test folder's request FIFO in place. The two modes and the
// working time go before the FIFO paths.
KindLauncher::KindLauncher(const std::string &dir, const std::string &request_mode, const std::string &reply_mode,
                           int work_ms)
    : Process(dir, staged::launcher_kind(), with_fifos({request_mode, reply_mode, std::to_string(work_ms)}))
{
    log_if_failed_ = dir + "/launcher.log";
    expect_ready(*this, "prêt\n");
}

// A prefix for Spawn. The group takes the same number as the user, and the extra groups are
// dropped, or root's would still open files to the program. The final "--" keeps setpriv from
// taking the program's own options.
std::vector<std::string> as_user(unsigned uid)
{
    const std::string id = std::to_string(uid);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Starts a client, waits until it has printed `line`, then sends it the signal. `meanwhile` runs
// between the start and the wait. `before_the_signal` gets the pid before the client is reaped, so
// its entry under /proc can still be looked at. A line that does not come fails the test, but the
// signal is sent all the same.
Outcome end_client_at(const std::string &dir, const std::string &cmd, const std::string &line, int sig,
                      const std::function<void()> &meanwhile, const Spawn &how,
                      const std::function<void(pid_t)> &before_the_signal)
{
    Client client(dir, {cmd, "/v"}, how);
    if (meanwhile)
        meanwhile();
    EXPECT_TRUE(client.wait_for_output(line, ms(10000))) << "no line " << line << " in " << client.output();
    if (before_the_signal)
        before_the_signal(client.pid());
    client.signal(sig);
    return client.finish(ms(10000));
}

Outcome run_client(const std::string &dir, const std::vector<std::string> &args, const Spawn &how)
{
    return Client(dir, args, how).finish(ms(10000));
}

// Runs at least once, and again only after a status of 1 with exactly the busy message; any other
// outcome is returned at once. The limit is checked between runs, so the last may end after it,
// and a link still busy by then gives the busy outcome itself.
Outcome run_client_until_not_busy(const std::string &dir, const std::vector<std::string> &args, int limit_ms,
                                  const Spawn &how)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        Outcome o = run_client(dir, args, how);
        if (o.status != 1 || o.err != text::busy || clock::now() >= deadline)
            return o;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void LinkTest::SetUp()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The name of a parameterized test holds a slash, as in
    // Faults.EveryCallFailsOrIsStoppedAndEveryOutcomeIsSound/free_link. Left in, it would name a
    // folder that does not exist, and mkdtemp would fail.
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    std::string templ = staging().folder + "/" + name + ".XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir_ = templ;
    fs::create_directory(dir_ + "/fifo");
    // Writable by its owner alone, whatever the umask: root's runs trust
    // no other.
    ASSERT_EQ(chmod((dir_ + "/fifo").c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(mkfifo(request_fifo().c_str(), 0600), 0) << strerror(errno);
}

void LinkTest::TearDown()
{
    // A failed test leaves its folder to look at.
    if (dir_.empty())
        return;
    if (HasFailure())
        std::printf("[  folder  ] %s\n", dir_.c_str());
    else
        fs::remove_all(dir_);
}

std::vector<std::string> LinkTest::fifo_dir() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir_ + "/fifo", ec))
        names.push_back(e.path().filename().string());
    // A directory is read in no set order; sorting lets a test compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

void LinkTest::give_fifo_folder(unsigned uid, mode_t mode) const
{
    // The test's folder comes from mkdtemp as 0700, so the other user could not get through it to
    // the FIFO folder. The chown to another user needs root.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0) << strerror(errno);
    ASSERT_EQ(chown((dir_ + "/fifo").c_str(), uid, uid), 0) << strerror(errno);
    ASSERT_EQ(chmod((dir_ + "/fifo").c_str(), mode), 0) << strerror(errno);
}

// Stricter than its name: anything in the folder besides the request FIFO fails it, whatever it is
// called.
void LinkTest::expect_no_reply_fifo() const
{
    std::vector<std::string> names = fifo_dir();
    names.erase(std::remove(names.begin(), names.end(), "ihm_lanceur.fifo"), names.end());
    EXPECT_EQ(names, std::vector<std::string>{});
}

bool LinkTest::wait_for_reply_fifo(int timeout_ms) const
{
    return wait_until(timeout_ms, [this] {
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a FIFO does not count.
        return lstat(reply_fifo().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    });
}

bool LinkTest::wait_for_no_reply_fifo(int timeout_ms) const
{
    return wait_until(timeout_ms, [this] {
        struct stat st {};
        return lstat(reply_fifo().c_str(), &st) != 0;
    });
}

// The condition is tested before the clock, so it is tried at least once, even with a limit of 0,
// and once more after the last sleep.
bool wait_until(int timeout_ms, const std::function<bool()> &holds)
{
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!holds()) {
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Compares the links under /proc/PID/fd with the path. The kernel shows them resolved, so `path`
// must not go through a symbolic link, and a file since unlinked no longer matches. A process that
// is gone gives false.
bool holds_open(pid_t pid, const std::string &path)
{
    std::error_code ec;
    const auto wanted = fs::absolute(path, ec);
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code gone; // a descriptor closed while we look
        if (fs::read_symlink(e.path(), gone) == wanted)
            return true;
    }
    return false;
}

std::future<Served> LinkTest::serve(std::string reply, std::function<void()> before)
{
    // Runs in a thread of its own while the test drives the client. It uses the fixture through
    // `this`, so it must end before the fixture does; the future sees to that, as its destructor
    // waits for the thread. It also means that a caller who drops the future waits right there.
    return std::async(std::launch::async, [this, reply = std::move(reply), before = std::move(before)] {
        Served served;
        if (before)
            before();
        served.request = by_hand::read_request(request_fifo().c_str(), ms(10000));
        if (!served.request)
            return served;
        // Looked at before the reply is sent: once it has its answer, the client may remove the
        // FIFO, and the mode could no longer be read.
        struct stat st {};
        if (lstat(reply_fifo().c_str(), &st) == 0)
            served.reply_mode = st.st_mode & 07777;
        served.reply_error = by_hand::send_reply(reply_fifo().c_str(), reply, ms(10000));
        return served;
    });
}

// The client starts first, and its request is taken by the serving thread. Its end is awaited
// before the thread's result is collected, so both sides are finished on return.
std::pair<Outcome, Served> LinkTest::exchange(const std::vector<std::string> &args, std::string reply,
                                              std::function<void()> before)
{
    Client client(dir_, args);
    auto launcher = serve(std::move(reply), std::move(before));
    Outcome o = client.finish(ms(10000));
    return {std::move(o), launcher.get()};
}

// Starts rounds of eight callers at once, kills about half of them at random moments and sorts
// every outcome into one count. The time is checked between rounds, so the last one runs to its
// end, and a caller that hangs stops the mix after its round.
KillMix kill_mix(const std::string &dir, int seconds, const std::function<void()> &between_rounds, const Spawn &how)
{
    const auto until = clock::now() + std::chrono::seconds(seconds);
    const unsigned seed = std::random_device{}();
    std::printf("[  seed    ] %u\n", seed);
    std::mt19937 random(seed);
    KillMix mix;
    // Two numbers read as one, such as 100000100001, match no caller's own and so land in `wrong`.
    int number = 100000; // six digits: two requests run together make twelve
    while (clock::now() < until && mix.hung == 0) {
        std::vector<std::pair<int, std::unique_ptr<Client>>> callers;
        // The plain pointers stay good while `callers` grows, because the clients live on the heap
        // and only their unique_ptrs move.
        std::vector<std::pair<clock::time_point, Client *>> kills;
        for (int k = 0; k < 8; ++k, ++number) {
            callers.emplace_back(number,
                                 std::make_unique<Client>(dir, std::vector<std::string>{std::to_string(number)}, how));
            // From 0 to 1499 microseconds after this caller's start. A moment already past when
            // the eight are up is not waited for: the kill goes out at once.
            if (random() % 2 == 0)
                kills.emplace_back(clock::now() + std::chrono::microseconds(random() % 1500), callers.back().second.get());
        }
        std::sort(kills.begin(), kills.end());
        for (const auto &[when, client] : kills) {
            std::this_thread::sleep_until(when);
            // The caller may have ended already, but it has not been reaped, so its pid still
            // belongs to it and the signal does no harm. It is then counted by what it answered.
            client->signal(SIGKILL);
        }
        for (auto &[n, client] : callers) {
            const Outcome o = client->finish(ms(20000));
            ++mix.callers;
            // Must come first: finish() ends a hung caller with SIGKILL too, and the next test
            // would count it as killed on purpose.
            if (o.timed_out)
                ++mix.hung;
            else if (o.signal == SIGKILL)
                ++mix.killed;
            else if (o.status == 1 && o.err == text::busy)
                ++mix.busy;
            else if (o.out == "-1\n")
                mix.refused.push_back(n);
            else if (o.out == std::to_string(n) + "\n" && o.signal == 0)
                ++mix.answered;
            else
                mix.wrong.push_back(std::to_string(n) + ": " + o.out + o.err);
        }
        if (between_rounds)
            between_rounds();
    }
    std::printf("[  counts  ] %d callers: %d answered, %d turned away, %d killed, %zu refused, %zu wrong, %d hung\n",
                mix.callers, mix.answered, mix.busy, mix.killed, mix.refused.size(), mix.wrong.size(), mix.hung);
    return mix;
}

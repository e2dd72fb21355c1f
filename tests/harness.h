// Runs the real ihm and a launcher the test controls, over real FIFOs.
#ifndef IHM_TESTS_HARNESS_H
#define IHM_TESTS_HARNESS_H

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "texts.h"

// The programs under test, copied into the suite's folder (SuiteFolder).
namespace staged {
const std::string &client(); // ihm, with the FIFO paths relative to its folder
const std::string &lanceur_demo();
const std::string &launcher_kind();
const std::string &reply_swapper();
} // namespace staged

// Each test program's own folder under /tmp, which every user may pass
// through wherever the clone stands (in root's home, in a 0700 folder of
// mktemp -d): the cases run programs as other users, with strace -u among
// them, and those users must reach the programs and the tests' folders.
// It holds a copy of the built programs and each test's folder; it is made
// before the first case and removed after the last, but for the folders
// of failed cases.
class SuiteFolder : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Wait limits in milliseconds, widened for a build for another machine.
int ms(int n);
// The programs under test run under a user-mode emulator, whose system
// calls are this machine's.
bool emulated();

// How a process ended and what it printed.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when killed by a signal
    int signal = 0;  // the signal that killed it, if any
    bool timed_out = false;
};

// How a program is started, where it differs from the usual.
struct Spawn {
    std::vector<std::string> prefix; // a command that runs the program (and its emulator)
    std::vector<int> closed;         // standard descriptors left closed
    std::string out_file;            // standard output into this file, not back to the test
    bool native = false;             // a program of this machine: never emulated
    bool own_group = false;          // in a process group of its own, all killed with it
    int given = -1;                  // a descriptor of the test's, given to the program
    int given_as = 3;                // as this number
};

// A program started in a folder, with its standard output and error piped
// back to the test, and the default action for every signal a test sends.
// Killed when dropped still running.
class Process {
public:
    Process(const std::string &dir, const std::string &program, const std::vector<std::string> &args,
            const Spawn &how = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Reads standard output until it holds `text`; false on time-out or end.
    bool wait_for_output(std::string_view text, int timeout_ms);
    // Takes in what it has written so far, so that it never waits on a full pipe.
    void read_available();
    // Reads everything until the process ends, killing it on time-out.
    Outcome finish(int timeout_ms);
    // The process has closed both its outputs, so has ended or is ending.
    bool outputs_closed() const { return out_fd_ < 0 && err_fd_ < 0; }
    void signal(int sig) const;
    pid_t pid() const { return pid_; }
    const std::string &output() const { return got_.out; }
    const std::string &errors() const { return got_.err; }

protected:
    // Where its outputs go when the test has failed by the time it is
    // dropped, next to what else the test's folder keeps.
    std::string log_if_failed_;

private:
    bool pump(int timeout_ms); // reads what is there; false when nothing more will come
    void kill_it() const;
    pid_t pid_ = -1;
    bool own_group_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    Outcome got_;
};

// Starts the client under test.
class Client : public Process {
public:
    Client(const std::string &dir, const std::vector<std::string> &args, const Spawn &how = {});
};

// The stand-in launcher on a test folder's FIFOs, `options` first, once it
// serves them. It makes its own request FIFO, as a launcher does, and
// removes it when stopped.
class LanceurDemo : public Process {
public:
    explicit LanceurDemo(const std::string &dir, const std::vector<std::string> &options = {},
                         const Spawn &how = {});
    // Stops it with TERM and waits for its end.
    Outcome stop();
};

// A launcher of one of the kinds the link allows (see launcher_kind.cpp),
// each command taking work_ms, once it serves the test folder's FIFOs.
class KindLauncher : public Process {
public:
    KindLauncher(const std::string &dir, const std::string &request_mode, const std::string &reply_mode,
                 int work_ms);
    // Everything it logged so far.
    const std::string &log() const { return output(); }
};

// The prefix that runs a program as the user `uid`, in a group of the same
// number and no other.
std::vector<std::string> as_user(unsigned uid);
// The user the cases of other users run the launcher as.
constexpr unsigned nobody = 65534;

// Runs the client on `cmd` with the trace on, then `meanwhile` (what the
// test's launcher does, say), waits for the trace line `line` and ends the
// run there with `sig`, `before_the_signal` first; gives back how it ended.
Outcome end_client_at(const std::string &dir, const std::string &cmd, const std::string &line, int sig,
                      const std::function<void()> &meanwhile = {}, const Spawn &how = {},
                      const std::function<void(pid_t)> &before_the_signal = {});

// One run of the client, to its end.
Outcome run_client(const std::string &dir, const std::vector<std::string> &args, const Spawn &how = {});

// Runs the client again while it is turned away as busy, as callers do, for
// at most limit_ms; gives back the last run's outcome.
Outcome run_client_until_not_busy(const std::string &dir, const std::vector<std::string> &args, int limit_ms,
                                  const Spawn &how = {});

// What a launcher served in one exchange.
struct Served {
    std::optional<std::string> request; // empty when none came
    unsigned reply_mode = 0;            // permission bits of the reply FIFO as found
    int reply_error = 0;                // errno of sending the reply, 0 when it went
};

// The whole standard output of a traced run that got `answer`.
std::string trace_of(const std::string &command, const std::string &answer, int res);

// Waits until `holds` gives true, checking every millisecond; false when
// timeout_ms ran out first.
bool wait_until(int timeout_ms, const std::function<bool()> &holds);

// The process has a descriptor open on `path`.
bool holds_open(pid_t pid, const std::string &path);

// How many times `what` stands in `text`.
std::size_t count_of(const std::string &text, const std::string &what);

// What a kill-mix came to: callers started in rounds of eight, each with a
// six-digit number of its own as its command, half of them killed 0 to
// 1.5 ms after they start.
struct KillMix {
    int callers = 0;
    int answered = 0; // with their own number
    int busy = 0;     // turned away
    int killed = 0;
    std::vector<int> refused;       // answered -1
    std::vector<std::string> wrong; // any other end: the caller and what it printed
    int hung = 0;
};

// Runs a kill-mix for `seconds` against the launcher serving `dir`'s FIFOs,
// `between_rounds` after each round (a launcher's read_available, say),
// the callers started `how`.
KillMix kill_mix(const std::string &dir, int seconds, const std::function<void()> &between_rounds,
                 const Spawn &how = {});

// Names each case of a table after its `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &p) const
    {
        return p.param.name;
    }
};

// A folder of its own for each test, holding the FIFO folder "fifo", the
// request FIFO made as a launcher makes it.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string request_fifo() const { return dir_ + "/fifo/ihm_lanceur.fifo"; }
    std::string reply_fifo() const { return dir_ + "/fifo/lanceur_ihm.fifo"; }
    // Names in the FIFO folder, sorted.
    std::vector<std::string> fifo_dir() const;
    // The FIFO folder holds nothing but the request FIFO, if that.
    void expect_no_reply_fifo() const;
    // Gives the FIFO folder to `uid` with `mode`, as a launcher of that user
    // has its own, the test's folder open to all for passing through.
    void give_fifo_folder(unsigned uid, mode_t mode) const;
    // Waits until the reply FIFO stands at its path.
    bool wait_for_reply_fifo(int timeout_ms) const;
    // Waits until nothing stands at the reply path.
    bool wait_for_no_reply_fifo(int timeout_ms) const;

    // Serves one exchange in the background, as a launcher thread: `before`
    // runs first, then the request is read and `reply` written.
    // Start the clients first: under qemu-user, a process that forks while
    // it runs other threads can leave the child deadlocked.
    std::future<Served> serve(std::string reply, std::function<void()> before = {});
    // One client run against serve(reply, before).
    std::pair<Outcome, Served> exchange(const std::vector<std::string> &args, std::string reply,
                                        std::function<void()> before = {});

    std::string dir_;
};

#endif

// Black-box tests of ihm against a launcher the test plays.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "by_hand.h"

namespace {

unsigned reply_bits()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0600U & ~static_cast<unsigned>(mask);
}

// ---- command line ----------------------------------------------------------

struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

class CommandLine : public LinkTest, public ::testing::WithParamInterface<RefusedCase> {};

// Refused before anything is created or sent: no launcher reads here, so a
// client that went on would hang in its open and time out.
TEST_P(CommandLine, RefusedBeforeAnythingIsCreated)
{
    const Outcome o = run_client(dir_, GetParam().args);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.out, GetParam().out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 255);
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, CommandLine,
    ::testing::Values(
        RefusedCase{"no_argument", {}, text::arg_count},
        RefusedCase{"three_arguments", {"a", "/v", "x"}, text::arg_count},
        RefusedCase{"four_arguments", {"a", "b", "c", "d"}, text::arg_count},
        RefusedCase{"command_of_128_bytes", {std::string(128, 'a')}, text::too_long},
        RefusedCase{"command_of_128_bytes_traced", {std::string(128, 'a'), "/v"}, text::too_long}),
    CaseName());

// ---- quiet exchanges -------------------------------------------------------

struct QuietCase {
    const char *name;
    std::vector<std::string> args;
    std::string reply;
    std::string out;
    int status;
};

class QuietExchange : public LinkTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietExchange, SendsTheCommandAndReturnsTheAnswer)
{
    const auto [o, served] = exchange(GetParam().args, GetParam().reply);

    ASSERT_TRUE(served.request.has_value());
    EXPECT_EQ(*served.request, GetParam().args[0]);
    EXPECT_EQ(served.reply_mode, reply_bits());
    EXPECT_EQ(served.reply_error, 0);
    EXPECT_EQ(o.out, GetParam().out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, GetParam().status);
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, QuietExchange,
    ::testing::Values(
        QuietCase{"number", {"start moteur"}, "42\n", "42\n", 42},
        QuietCase{"minus_one_is_255", {"stop"}, "-1\n", "-1\n", 255},
        QuietCase{"256_is_0", {"x"}, "256\n", "256\n", 0},
        QuietCase{"lone_switch_is_the_command", {"/v"}, "5\n", "5\n", 5},
        QuietCase{"other_second_argument_ignored", {"go", "/x"}, "3\n", "3\n", 3},
        QuietCase{"switch_needs_its_slash", {"go", "v"}, "3\n", "3\n", 3},
        QuietCase{"empty_command_sends_nothing", {""}, "7\n", "7\n", 7},
        QuietCase{"command_of_127_bytes", {std::string(127, 'c')}, "127\n", "127\n", 127},
        QuietCase{"bytes_passed_untouched", {"démarre; echo $HOME \"*\" \\n"}, "9\n", "9\n", 9}),
    CaseName());

// ---- the trace -------------------------------------------------------------

class Trace : public LinkTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(Trace, ReportsEveryStepInOrder)
{
    const auto [o, served] = exchange({"lance test", GetParam()}, "42\n");
    EXPECT_EQ(served.request, "lance test");
    EXPECT_EQ(o.out, trace_of("lance test", "42\n", 42));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 42);
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, Trace, ::testing::Values("/v", "/V"),
    [](const auto &p) { return p.index == 0 ? std::string("lower") : std::string("upper"); });

// ---- failures of the exchange ----------------------------------------------

using Failure = LinkTest;

TEST_F(Failure, NoRequestFifo)
{
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    const Outcome o = run_client(dir_, {"cmd", "/v"});
    EXPECT_EQ(o.out, text::created);
    EXPECT_EQ(o.err, text::open_request + "No such file or directory\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{});
}

// Root finds it missing on its walk to the folder, another user when it
// opens the folder by its path: the same failure.
TEST_F(Failure, ReplyFolderMissing)
{
    std::filesystem::remove_all(dir_ + "/fifo");
    std::vector<Spawn> callers{Spawn{}};
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
        Spawn other;
        other.prefix = as_user(nobody);
        callers.push_back(other);
    }
    for (const Spawn &how : callers) {
        const Outcome o = run_client(dir_, {"cmd", "/v"}, how);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, text::create_reply + "No such file or directory\n");
        EXPECT_EQ(o.status, 1);
    }
}

// A FIFO left by a killed caller, and unread bytes in the request FIFO: its
// request. The run does not write after them, or the launcher would read
// both as one: it waits until they are gone, then sends its own.
TEST_F(Failure, AKilledCallersUnreadRequestIsNotJoined)
{
    ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0644), 0);
    {
        const int reader = open(request_fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int writer = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "tué", 4), 4);
        close(writer);

        Client client(dir_, {"cmd", "/v"});
        EXPECT_FALSE(client.wait_for_output(text::created, ms(300))) << "it went on";
        // The launcher closes its side: the unread request is gone with it.
        close(reader);
        auto launcher = serve("4\n");
        const Outcome o = client.finish(ms(10000));
        EXPECT_EQ(launcher.get().request, "cmd");
        EXPECT_EQ(o.out, trace_of("cmd", "4\n", 4));
        EXPECT_EQ(o.status, 4);
    }
    expect_no_reply_fifo();
}

// ---- what stands at the reply path ----------------------------------------

// What stands at the reply path and is no FIFO is not ours: refused, kept.
struct NotOursCase {
    const char *name;
    std::function<void(const std::string &path, const std::string &dir)> make;
    std::function<bool(const struct stat &)> is_same_kind;
};

class NotOurs : public LinkTest, public ::testing::WithParamInterface<NotOursCase> {};

TEST_P(NotOurs, IsRefusedAndLeftInPlace)
{
    GetParam().make(reply_fifo(), dir_);
    const Outcome o = run_client(dir_, {"cmd", "/v"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, text::busy);
    EXPECT_EQ(o.status, 1);
    struct stat st {};
    ASSERT_EQ(lstat(reply_fifo().c_str(), &st), 0) << "removed";
    EXPECT_TRUE(GetParam().is_same_kind(st));
}

INSTANTIATE_TEST_SUITE_P(, NotOurs,
    ::testing::Values(
        NotOursCase{"regular_file",
                    [](const std::string &path, const std::string &) { std::ofstream{path} << "data"; },
                    [](const struct stat &st) { return S_ISREG(st.st_mode) && st.st_size == 4; }},
        NotOursCase{"directory",
                    [](const std::string &path, const std::string &) { mkdir(path.c_str(), 0755); },
                    [](const struct stat &st) { return S_ISDIR(st.st_mode); }},
        NotOursCase{"link_to_a_fifo",
                    [](const std::string &path, const std::string &dir) {
                        mkfifo((dir + "/elsewhere.fifo").c_str(), 0600);
                        symlink("../elsewhere.fifo", path.c_str());
                    },
                    [](const struct stat &st) { return S_ISLNK(st.st_mode); }}),
    CaseName());

// ---- what stands at the request path ----------------------------------------

// Anything but a FIFO is refused before a byte is written, and no device
// is opened. No launcher reads here: a client that went on would hang.
struct NotAFifoCase {
    const char *name;
    std::function<void(const std::string &path)> make;
    std::string system_text;
    std::string root_text = system_text; // root follows no link there
};

class RequestPath : public LinkTest, public ::testing::WithParamInterface<NotAFifoCase> {};

TEST_P(RequestPath, MustBeAFifo)
{
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    GetParam().make(request_fifo());
    struct stat before {};
    ASSERT_EQ(lstat(request_fifo().c_str(), &before), 0);

    const Outcome o = run_client(dir_, {"cmd", "/v"});
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.out, text::created);
    EXPECT_EQ(o.err, text::open_request + (geteuid() == 0 ? GetParam().root_text : GetParam().system_text) + "\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{"ihm_lanceur.fifo"});
    struct stat after {};
    ASSERT_EQ(lstat(request_fifo().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(, RequestPath,
    ::testing::Values(
        NotAFifoCase{"regular_file", [](const std::string &path) { std::ofstream{path} << "data"; },
                     "No such device or address"},
        NotAFifoCase{"directory", [](const std::string &path) { mkdir(path.c_str(), 0755); }, "Is a directory"},
        NotAFifoCase{"link_to_dev_null", [](const std::string &path) { symlink("/dev/null", path.c_str()); },
                     "No such device or address", "Too many levels of symbolic links"}),
    CaseName());

using SwappedRequestPath = LinkTest;

// A launcher that swaps its FIFO's name with a regular file's as fast as it
// can: whatever the path names when the run looks, and when it opens, the
// run writes into the launcher's FIFO or nowhere.
TEST_F(SwappedRequestPath, NoCommandEverReachesTheFile)
{
    KindLauncher launcher(dir_, "swapped", "retrying", 0);
    int answered = 0;
    int refused = 0;
    for (int i = 1; i <= 300; ++i) {
        const std::string cmd = std::to_string(i);
        const Outcome o = run_client(dir_, {cmd});
        if (o.out == cmd + "\n") {
            ++answered;
        } else {
            ++refused;
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, text::open_request + "No such device or address\n");
            EXPECT_EQ(o.status, 255);
        }
        launcher.read_available();
    }
    std::printf("[  swapped ] %d answered, %d refused\n", answered, refused);
    EXPECT_GT(answered, 0) << launcher.log();
    for (const std::string &name : {request_fifo(), request_fifo() + ".fichier"}) {
        struct stat st {};
        ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_size, 0) << "commands were written into the file";
        }
    }
    EXPECT_EQ(fifo_dir(), (std::vector<std::string>{"ihm_lanceur.fifo", "ihm_lanceur.fifo.fichier"}));
}

// ---- what the caller gives the run -----------------------------------------

struct ClosedCase {
    const char *name;
    std::vector<int> closed;
};

class ClosedDescriptors : public LinkTest, public ::testing::WithParamInterface<ClosedCase> {};

// A standard descriptor left closed is never taken by a FIFO: the launcher
// gets the command and nothing else, and the run ends as usual.
TEST_P(ClosedDescriptors, AreNeverTakenByAFifo)
{
    const auto &closed = GetParam().closed;
    const auto is_closed = [&closed](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    Client client(dir_, {"42", "/v"}, Spawn{{}, closed, {}});
    auto launcher = serve("42\n");
    const Outcome o = client.finish(ms(10000));
    const Served served = launcher.get();
    EXPECT_EQ(served.request, "42");
    EXPECT_EQ(o.status, 42);
    if (!is_closed(1)) {
        EXPECT_EQ(o.out, trace_of("42", "42\n", 42));
    }
    if (!is_closed(2)) {
        EXPECT_EQ(o.err, "");
    }
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, ClosedDescriptors,
    ::testing::Values(
        ClosedCase{"input", {0}},
        ClosedCase{"output", {1}},
        ClosedCase{"error", {2}},
        ClosedCase{"input_and_output", {0, 1}},
        ClosedCase{"all_three", {0, 1, 2}}),
    CaseName());

using Surroundings = LinkTest;

// The status still carries the answer; the caller is told the line is lost.
TEST_F(Surroundings, AResultLineThatCannotBeWrittenIsReported)
{
    Client client(dir_, {"cmd"}, Spawn{{}, {}, "/dev/full"});
    auto launcher = serve("42\n");
    const Outcome o = client.finish(ms(10000));
    EXPECT_EQ(launcher.get().request, "cmd");
    EXPECT_EQ(o.err, text::write_result + "No space left on device\n");
    EXPECT_EQ(o.status, 42);
    expect_no_reply_fifo();
}

// With the owner's bits masked by the umask the run cannot read its own
// FIFO: it fails before sending, so the command is not carried out for an
// answer nobody would read. Root reads any FIFO, so it runs as nobody.
TEST_F(Surroundings, AReplyFifoItCannotReadCostsNoCommand)
{
    Spawn how;
    if (geteuid() == 0) {
        how.prefix = as_user(nobody);
        ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
        ASSERT_EQ(chmod((dir_ + "/fifo").c_str(), 0777), 0);
        ASSERT_EQ(chmod(request_fifo().c_str(), 0666), 0);
        Spawn probe{how.prefix, {}, {}, true};
        if (Process(dir_, "test", {"-x", staged::client()}, probe).finish(ms(10000)).status != 0)
            GTEST_SKIP() << "nobody cannot reach " << staged::client();
    }
    const mode_t mask = umask(0377);
    Client client(dir_, {"cmd"}, how);
    umask(mask);
    auto reader = std::async(std::launch::async, [this] {
        return by_hand::read_request(request_fifo().c_str(), ms(1000));
    });
    const Outcome o = client.finish(ms(10000));
    EXPECT_EQ(reader.get(), std::nullopt) << "the command went out";
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, text::open_reply + "Permission denied\n");
    EXPECT_EQ(o.status, 255);
    expect_no_reply_fifo();
}

// ---- callers of other users -------------------------------------------------

struct UserCase {
    const char *name;
    unsigned caller;      // the caller's user; the launcher's is nobody
    mode_t folder_mode;   // of the FIFO folder, which is nobody's
    mode_t request_mode;  // of the request FIFO, which is nobody's
    std::string out;
    std::string err;
    int status;
};

class OtherUsers : public LinkTest, public ::testing::WithParamInterface<UserCase> {};

// The launcher runs as nobody, in a folder of its own. A root caller hands
// it its reply FIFO and is answered; a caller of a third user, whom it
// could not answer, sends nothing and says so. Neither is left waiting,
// holding the link, and the next caller is answered.
TEST_P(OtherUsers, AreAnsweredOrRefusedBeforeSending)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "runs programs as other users: needs root";
    Spawn launcher_user;
    launcher_user.prefix = as_user(nobody);
    Spawn probe{as_user(nobody), {}, {}, true};
    if (Process(dir_, "test", {"-x", staged::client()}, probe).finish(ms(10000)).status != 0)
        GTEST_SKIP() << "nobody cannot reach " << staged::client();
    ASSERT_NO_FATAL_FAILURE(give_fifo_folder(nobody, GetParam().folder_mode));

    LanceurDemo launcher(dir_, {}, launcher_user);
    ASSERT_EQ(chmod(request_fifo().c_str(), GetParam().request_mode), 0);
    Spawn caller;
    if (GetParam().caller != 0)
        caller.prefix = as_user(GetParam().caller);
    const Outcome o = Client(dir_, {"8"}, caller).finish(ms(10000));
    EXPECT_FALSE(o.timed_out) << launcher.output();
    EXPECT_EQ(o.out, GetParam().out);
    EXPECT_EQ(o.err, GetParam().err);
    EXPECT_EQ(o.status, GetParam().status);
    expect_no_reply_fifo();

    const Outcome next = Client(dir_, {"9"}, launcher_user).finish(ms(10000));
    EXPECT_EQ(next.out, "9\n") << next.err;
    const std::string log = launcher.stop().out;
    EXPECT_EQ(log.find("requête (1 octets): 8") != std::string::npos, GetParam().status == 8) << log;
    EXPECT_EQ(log.find("réponse perdue"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(, OtherUsers,
    ::testing::Values(
        UserCase{"root", 0, 0700, 0600, "8\n", "", 8},
        UserCase{"third_user", 4242, 0777, 0666, "", text::open_reply + "Permission denied\n", 255}),
    CaseName());

// Someone replaces the reply FIFO once the command has gone out, and the
// launcher that holds it answers at once: the run still gets its answer
// through the FIFO it holds, and leaves the newcomer where it is. (Before
// the command goes out, a run refuses to send: see ReplacedBeforeSending.)
TEST_F(Surroundings, AReplacedReplyFifoIsLeftInPlace)
{
    Client client(dir_, {"cmd", "/v"});
    auto launcher = std::async(std::launch::async, [this] {
        std::pair<std::optional<std::string>, ino_t> got{std::nullopt, 0};
        const auto caller = wait_for_reply_fifo(ms(10000)) ? by_hand::open_reply(reply_fifo().c_str(), ms(10000))
                                                           : std::nullopt;
        if (!caller)
            return got;
        const int fd = caller->fd;
        got.first = by_hand::read_request(request_fifo().c_str(), ms(10000));
        struct stat st {};
        if (unlink(reply_fifo().c_str()) == 0 && mkfifo(reply_fifo().c_str(), 0600) == 0 &&
            lstat(reply_fifo().c_str(), &st) == 0)
            got.second = st.st_ino;
        EXPECT_EQ(write(fd, "5\n", 2), 2);
        close(fd);
        return got;
    });
    const Outcome o = client.finish(ms(10000));
    const auto [request, newcomer] = launcher.get();
    EXPECT_EQ(request, "cmd");
    EXPECT_EQ(o.out, trace_of("cmd", "5\n", 5));
    EXPECT_EQ(o.status, 5);
    struct stat st {};
    ASSERT_EQ(lstat(reply_fifo().c_str(), &st), 0) << "the newcomer was removed";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_ino, newcomer);
}

// The reply FIFO moved away while the run waits for its answer, as anyone
// who may write a folder that is not sticky can do, and maybe another
// FIFO put in its place: no answer can reach the run any more. It ends
// within a second, removes nothing, and the next caller is answered.
struct MovedCase {
    const char *name;
    bool replaced; // another FIFO put at the path
};

class MovedReplyFifo : public LinkTest, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(MovedReplyFifo, EndsTheWaitAtOnce)
{
    LanceurDemo launcher(dir_, {"-d", "2000"});
    Client client(dir_, {"cmd", "/v"});
    ASSERT_TRUE(client.wait_for_output(text::reply_open, ms(10000))) << client.output();
    const std::string moved = dir_ + "/fifo/moved.fifo";
    ASSERT_EQ(rename(reply_fifo().c_str(), moved.c_str()), 0) << strerror(errno);
    if (GetParam().replaced) {
        ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0) << strerror(errno);
    }
    const auto since = std::chrono::steady_clock::now();
    const Outcome o = client.finish(ms(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(ms(1000)));
    EXPECT_EQ(o.err, text::read_reply + "Operation not permitted\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out.find(text::read), std::string::npos) << o.out;
    // Neither the moved FIFO nor the newcomer is removed: neither name
    // is the run's any more.
    EXPECT_EQ(access(moved.c_str(), F_OK), 0);
    EXPECT_EQ(access(reply_fifo().c_str(), F_OK), GetParam().replaced ? 0 : -1);
    ASSERT_EQ(unlink(moved.c_str()), 0);
    if (GetParam().replaced) {
        ASSERT_EQ(unlink(reply_fifo().c_str()), 0);
    }
    const Outcome next = run_client_until_not_busy(dir_, {"8"}, ms(10000));
    EXPECT_EQ(next.out, "8\n") << next.err;
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, MovedReplyFifo,
    ::testing::Values(MovedCase{"moved_away", false}, MovedCase{"moved_and_replaced", true}), CaseName());

// The reply FIFO moved away and another FIFO put in its place while the
// run waits for a reader, before its command has gone out: the command
// must not go out, or the launcher answers whoever reads the newcomer.
using ReplacedBeforeSending = LinkTest;

TEST_F(ReplacedBeforeSending, TheNewcomerGetsNoAnswer)
{
    Client client(dir_, {"123", "/v"});
    // Its FIFO held: it waits for a reader now, as nobody reads the request FIFO.
    ASSERT_TRUE(wait_until(ms(10000), [&] { return holds_open(client.pid(), reply_fifo()); })) << client.output();
    const std::string moved = dir_ + "/fifo/moved.fifo";
    ASSERT_EQ(rename(reply_fifo().c_str(), moved.c_str()), 0) << strerror(errno);
    ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0) << strerror(errno);
    const int newcomer = open(reply_fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(newcomer, 0) << strerror(errno);
    // A launcher started now, on the request FIFO the run waits on.
    Process launcher(dir_, staged::lanceur_demo(), {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"});
    ASSERT_TRUE(launcher.wait_for_output("attente sur fifo/ihm_lanceur.fifo", ms(10000))) << launcher.output();
    // The run has ended, so whatever the launcher answered is in.
    const Outcome o = client.finish(ms(10000));
    EXPECT_EQ(o.status, 255) << o.out << o.err;
    char got[64] = {};
    const ssize_t n = read(newcomer, got, sizeof got - 1);
    EXPECT_LE(n, 0) << "the newcomer read the run's answer: " << got;
    close(newcomer);
    launcher.signal(SIGTERM);
    const Outcome log = launcher.finish(ms(10000));
    EXPECT_EQ(log.out.find("123 => réponse"), std::string::npos) << log.out;
    (void)unlink(moved.c_str()); // the run's, left by it
    (void)unlink(reply_fifo().c_str()); // the newcomer
}

// ---- the stand-in launcher -------------------------------------------------

using LanceurDemoAnswers = LinkTest;

TEST_F(LanceurDemoAnswers, ByItsRuleAndCleansUpWhenStopped)
{
    LanceurDemo launcher(dir_);

    const Outcome number = run_client(dir_, {"-12"});
    EXPECT_EQ(number.out, "-12\n");
    EXPECT_EQ(number.status, 244);
    const Outcome text = run_client(dir_, {"démarre", "/v"});
    EXPECT_EQ(text.out, trace_of("démarre", "8\n", 8));
    EXPECT_EQ(text.status, 8);

    const Outcome log = launcher.stop();
    EXPECT_EQ(log.status, 0);
    EXPECT_NE(log.out.find("requête (3 octets): -12 => réponse: -12\n"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("requête (8 octets): démarre => réponse: 8\n"), std::string::npos) << log.out;
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{});
}

} // namespace

namespace {

struct BadOptionCase {
    const char *name;
    std::vector<std::string> options;
    std::string first_line;
};

class LanceurDemoOptions : public LinkTest, public ::testing::WithParamInterface<BadOptionCase> {};

// A bad option value is named, with the usage line, before anything is made.
TEST_P(LanceurDemoOptions, ABadValueIsNamed)
{
    ASSERT_EQ(unlink(request_fifo().c_str()), 0);
    std::vector<std::string> args = GetParam().options;
    args.insert(args.end(), {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"});
    const Outcome o = Process(dir_, staged::lanceur_demo(), args).finish(ms(10000));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, GetParam().first_line +
                         "usage: lanceur_demo [-n NUMBER] [-d MS] [-t MS] [REQUEST_FIFO REPLY_FIFO]\n");
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, LanceurDemoOptions,
    ::testing::Values(
        BadOptionCase{"work_not_a_number", {"-d", "abc"},
                      "lanceur_demo: -d: 'abc' is not a number of milliseconds (0 to 86400000)\n"},
        BadOptionCase{"wait_below_zero", {"-t", "-5"},
                      "lanceur_demo: -t: '-5' is not a number of milliseconds (0 to 86400000)\n"},
        BadOptionCase{"number_beyond_32_bits", {"-n", "4294967296"},
                      "lanceur_demo: -n: '4294967296' is not a 32-bit integer\n"}),
    CaseName());

} // namespace

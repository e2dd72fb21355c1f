// Black-box tests of ihm against a launcher the test plays.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "lanceur.h"

namespace {

const std::string count_error = "Erreur: nombre d'arguments incorrect\n";

unsigned reply_bits()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0644U & ~static_cast<unsigned>(mask);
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

const std::string too_long = "Erreur: commande trop longue (127 octets au plus)\n";

INSTANTIATE_TEST_SUITE_P(, CommandLine,
    ::testing::Values(
        RefusedCase{"no_argument", {}, count_error},
        RefusedCase{"three_arguments", {"a", "/v", "x"}, count_error},
        RefusedCase{"four_arguments", {"a", "b", "c", "d"}, count_error},
        RefusedCase{"command_of_128_bytes", {std::string(128, 'a')}, too_long},
        RefusedCase{"command_of_128_bytes_traced", {std::string(128, 'a'), "/v"}, too_long}),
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
    EXPECT_EQ(o.out, "Fifo lanceur->ihm créée\n");
    EXPECT_EQ(o.err, "Erreur ouveture fifo ihm->lanceur : No such file or directory\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(fifo_dir(), std::vector<std::string>{});
}

TEST_F(Failure, ReplyFolderMissing)
{
    std::filesystem::remove_all(dir_ + "/fifo");
    const Outcome o = run_client(dir_, {"cmd", "/v"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Erreur de création lanceur->ihm FIFO: No such file or directory\n");
    EXPECT_EQ(o.status, 1);
}

TEST_F(Failure, ReplyFifoRemovedBeforeItIsOpened)
{
    const auto [o, served] = exchange({"cmd"}, "1\n", [this] {
        if (wait_for_reply_fifo(ms(10000)))
            unlink(reply_fifo().c_str());
    });
    EXPECT_EQ(served.request, "cmd");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Erreur ouveture fifo lanceur->ihm: No such file or directory\n");
    EXPECT_EQ(o.status, 255);
    expect_no_reply_fifo();
}

// A launcher that opens the request FIFO and closes it unread. To close it
// while the client is sure to be between its open and its write, the pipe
// is kept full, so the write waits; the trace says when the open is done.
TEST_F(Failure, LauncherClosesTheRequestUnread)
{
    const int reader = open(request_fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int filler = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    // Big writes first, then single bytes into whatever room they left.
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
        const std::string block(size, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
    }

    Client client(dir_, {"cmd", "/v"});
    EXPECT_TRUE(client.wait_for_output("Fifo ihm->lanceur ouverte => écriture\n", ms(10000)));
    close(filler);
    close(reader);
    const Outcome o = client.finish(ms(10000));

    EXPECT_EQ(o.signal, 0) << "killed by signal " << o.signal;
    EXPECT_EQ(o.out, "Fifo lanceur->ihm créée\n"
                     "Fifo ihm->lanceur ouverte => écriture\n"
                     "Arguments: cmd\n");
    EXPECT_EQ(o.err, "Erreur écriture fifo ihm->lanceur: Broken pipe\n");
    EXPECT_EQ(o.status, 255);
    expect_no_reply_fifo();

    const auto [next, served] = exchange({"suivant"}, "4\n");
    EXPECT_EQ(served.request, "suivant");
    EXPECT_EQ(next.out, "4\n");
    EXPECT_EQ(next.status, 4);
}

// Only something other than a FIFO at the reply path can end the read with
// nothing: here an empty file put there by a misbehaving launcher.
TEST_F(Failure, ReadOfTheReplyFails)
{
    // It answers nothing: a reply written into the file would be read.
    Client client(dir_, {"cmd"});
    auto launcher = std::async(std::launch::async, [this] {
        if (wait_for_reply_fifo(ms(10000))) {
            unlink(reply_fifo().c_str());
            std::ofstream{reply_fifo()};
        }
        return lanceur::read_request(request_fifo().c_str(), ms(10000));
    });
    const Outcome o = client.finish(ms(10000));
    EXPECT_EQ(launcher.get(), "cmd");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Erreur lecture fifo lanceur->ihm: No data available\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_FALSE(o.timed_out);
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
    EXPECT_EQ(o.err, busy_error);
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

// ---- the stand-in launcher -------------------------------------------------

using StandIn = LinkTest;

TEST_F(StandIn, AnswersByItsRuleAndCleansUpWhenStopped)
{
    ASSERT_EQ(unlink(request_fifo().c_str()), 0); // it makes its own
    StandInLauncher launcher(dir_);
    ASSERT_TRUE(launcher.wait_ready(ms(10000)));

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

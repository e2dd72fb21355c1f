// Runs as root for a launcher of another user. Root hands its reply FIFO
// over to the launcher; nothing but that FIFO may change hands, and root's
// command may reach no FIFO but one that the launcher alone could have made.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "lanceur.h"

namespace {

constexpr unsigned stranger = 4242;

enum class Trap {
    none,
    reply_swapped,      // the folder's owner renames a link over each new reply FIFO
    reply_swapped_held, // the same, with root held 100 ms after making it: the swap wins
    request_linked,     // the request path is a link to another FIFO of root's
};

struct RootCase {
    const char *name;
    Trap trap;
    mode_t folder_mode;              // of the FIFO folder
    unsigned folder_owner;           // whose it is
    unsigned launcher;               // whose launcher reads the request FIFO
    int rounds;                      // root runs, one after another
    std::vector<std::string> endings; // what each may end with: its error, or "" for the answer
    unsigned next_caller;            // who comes after the last, and is answered
};

class RootCallers : public LinkTest, public ::testing::WithParamInterface<RootCase> {};

Spawn run_as(unsigned uid)
{
    Spawn how;
    how.prefix = as_user(uid);
    return how;
}

std::string ending_of(const Outcome &o)
{
    return o.out == "8\n" && o.err.empty() ? "" : o.err;
}

TEST_P(RootCallers, TouchNothingButFifos)
{
    const RootCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "runs as root with launchers of other users: needs root";
    if (Process(dir_, "test", {"-x", IHM_CLIENT}, Spawn{as_user(nobody), {}, {}, true}).finish(ms(10000)).status != 0)
        GTEST_SKIP() << "nobody cannot reach " << IHM_CLIENT;
#ifndef IHM_STRACE
    if (c.trap == Trap::reply_swapped_held)
        GTEST_SKIP() << "holds root's run with strace, which is missing";
#endif
    // A file of root's that no hand-over may give away.
    const std::string scratch = dir_ + "/scratch";
    std::ofstream{scratch} << "root's own\n";
    ASSERT_EQ(chmod(scratch.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(give_fifo_folder(c.folder_owner, c.folder_mode));

    LanceurDemo launcher(dir_, {}, run_as(c.launcher));
    const bool swapping = c.trap == Trap::reply_swapped || c.trap == Trap::reply_swapped_held;
    std::optional<Process> swapper;
    if (swapping) {
        swapper.emplace(dir_, REPLY_SWAPPER, std::vector<std::string>{"fifo", "lanceur_ihm.fifo", scratch},
                        run_as(c.folder_owner));
        ASSERT_TRUE(swapper->wait_for_output("prêt\n", ms(10000))) << swapper->finish(ms(1000)).err;
    }
    // Another service's FIFO of root's, at the end of a link; the
    // launcher's own set aside meanwhile, still open in the launcher.
    const std::string other = dir_ + "/other.fifo";
    const std::string aside = dir_ + "/fifo/aside.fifo";
    if (c.trap == Trap::request_linked) {
        ASSERT_TRUE(wait_until(ms(10000), [&] { return holds_open(launcher.pid(), request_fifo()); }));
        ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
        ASSERT_EQ(rename(request_fifo().c_str(), aside.c_str()), 0);
        ASSERT_EQ(symlink(other.c_str(), request_fifo().c_str()), 0);
    }
    Spawn how;
#ifdef IHM_STRACE
    // (The leak checker of a sanitized build cannot run under a tracer.)
    if (c.trap == Trap::reply_swapped_held)
        how.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", IHM_STRACE, "-f", "-qq", "-o", "/dev/null",
                      "-e", "trace=mknodat", "-e", "inject=mknodat:delay_exit=100000"};
#endif

    std::map<std::string, int> seen;
    int sent = 0;
    for (int round = 0; round < c.rounds; ++round) {
        std::future<std::optional<std::string>> stolen;
        Outcome o;
        if (c.trap == Trap::request_linked) {
            Client client(dir_, {"8"});
            stolen = std::async(std::launch::async, [&other] { return lanceur::read_request(other.c_str(), ms(1000)); });
            o = client.finish(ms(10000));
            EXPECT_EQ(stolen.get(), std::nullopt) << "root wrote into another FIFO";
        } else {
            o = run_client_until_not_busy(dir_, {"8"}, ms(10000), how);
        }
        EXPECT_FALSE(o.timed_out) << "round " << round;
        struct stat st {};
        ASSERT_EQ(stat(scratch.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0U) << "round " << round << ": root's file was given away";
        EXPECT_EQ(st.st_mode & 07777, 0600U) << "round " << round;
        const std::string ending = ending_of(o);
        ++seen[ending];
        // Refused while waiting: the command had gone out.
        sent += ending.empty() || ending.rfind(text::read_reply, 0) == 0 ? 1 : 0;
        EXPECT_NE(std::find(c.endings.begin(), c.endings.end(), ending), c.endings.end())
            << "round " << round << ": " << o.out << o.err;
        // The swapped link is the folder owner's, and root leaves it: the
        // test takes it away for the next round, once it is there (a swap
        // may come after root's end). Only a swap between root's last look
        // at its FIFO and its removal takes the link with it: nothing
        // unlinks a name only if it still names a given file.
        if (swapping) {
            const std::size_t swaps = static_cast<std::size_t>(round) + 1;
            EXPECT_TRUE(wait_until(ms(10000), [&] {
                swapper->read_available();
                return count_of(swapper->output(), "échangé") >= swaps;
            })) << swapper->output();
            if (lstat(reply_fifo().c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << "round " << round;
                ASSERT_EQ(unlink(reply_fifo().c_str()), 0);
            } else {
                ++seen["(the link went with root's own removal)\n"];
            }
        }
    }
    std::printf("[  root    ] %s: %d rounds\n", c.name, c.rounds);
    for (const auto &[ending, n] : seen)
        std::printf("[  root    ]   %3d %s", n, ending.empty() ? "answered\n" : ending.c_str());
    if (swapping) {
        swapper.reset();
        (void)unlink((dir_ + "/fifo/.reply_swapper").c_str()); // its spare link, if it made one
    }
    if (c.trap == Trap::request_linked) {
        ASSERT_EQ(rename(aside.c_str(), request_fifo().c_str()), 0);
    }

    // No debris is left, and only what root sent reached the launcher.
    const Outcome next = run_client_until_not_busy(dir_, {"9"}, ms(10000), run_as(c.next_caller));
    EXPECT_EQ(next.out, "9\n") << next.err;
    expect_no_reply_fifo();
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "(1 octets): 8 "), static_cast<std::size_t>(sent)) << log;
    EXPECT_EQ(count_of(log, "(0 octets)"), 0U) << log;
}

const std::string loop = "Too many levels of symbolic links\n";
const std::string refused = "Permission denied\n";
const std::string not_ours = "Operation not permitted\n";

INSTANTIATE_TEST_SUITE_P(, RootCallers,
    ::testing::Values(
        // The board's layout: the launcher's user owns its folder alone.
        RootCase{"answered", Trap::none, 0700, nobody, nobody, 1, {""}, nobody},
        RootCase{"reply_swapped_held", Trap::reply_swapped_held, 0700, nobody, nobody, 1,
                 {text::open_reply + loop}, nobody},
        // Swapped before root opens it, before it sends, while it waits, or
        // once it has its answer.
        RootCase{"reply_swapped_race", Trap::reply_swapped, 0700, nobody, nobody, 40,
                 {"", text::open_reply + loop, text::open_reply + not_ours, text::read_reply + not_ours}, nobody},
        // A folder all may write, the request FIFO a stranger's: root sends
        // nothing, while the stranger's own callers are answered.
        RootCase{"folder_all_may_write", Trap::none, 01777, 0, stranger, 1, {text::open_request + refused},
                 stranger},
        RootCase{"request_linked", Trap::request_linked, 0700, nobody, nobody, 1, {text::open_request + loop},
                 nobody}),
    CaseName());

} // namespace

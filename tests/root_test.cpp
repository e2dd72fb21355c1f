// Runs as root for a launcher of another user. Root makes its reply FIFO
// as the launcher's user; no file may change hands, and root's command may
// reach no FIFO but one that the launcher alone could have made.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "by_hand.h"

namespace {

constexpr unsigned stranger = 4242;

enum class Trap {
    none,
    reply_swapped,      // the folder's owner renames a link over each new reply FIFO
    reply_swapped_held, // the same, with root held 100 ms after making it: the swap wins
    request_linked,     // the request path is a link to another FIFO of root's
    folder_linked,      // the FIFO folder replaced by a link to a folder of root's with FIFOs of the same names
    parent_strangers,   // the folder's parent a third user's, who could put its own folder in its place
    unread_request,     // in a folder all may write, a stranger's unread request and its FIFO at the reply path
    old_fifo_renamed,   // an old FIFO of root's renamed over the new reply FIFO, root held after making it
    reply_exchanged,    // the new reply FIFO exchanged with one of the owner's of two names, root held
    folder_moved,       // the FIFO folder moved while a run waits for its answer
    slow_launcher,      // a launcher that takes 300 ms: root looks at its FIFO's path meanwhile
    request_strangers,  // the request FIFO, in the launcher's folder, a third user's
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
    if (Process(dir_, "test", {"-x", staged::client()}, Spawn{as_user(nobody), {}, {}, true}).finish(ms(10000)).status != 0)
        GTEST_SKIP() << "nobody cannot reach " << staged::client();
    const bool held =
        c.trap == Trap::reply_swapped_held || c.trap == Trap::old_fifo_renamed || c.trap == Trap::reply_exchanged;
#ifndef IHM_STRACE
    if (held)
        GTEST_SKIP() << "holds root's run with strace, which is missing";
#endif
    // A file of root's that no run may give away.
    const std::string scratch = dir_ + "/scratch";
    std::ofstream{scratch} << "root's own\n";
    ASSERT_EQ(chmod(scratch.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(give_fifo_folder(c.folder_owner, c.folder_mode));

    LanceurDemo launcher(dir_,
                         c.trap == Trap::folder_moved    ? std::vector<std::string>{"-d", "1000"}
                         : c.trap == Trap::slow_launcher ? std::vector<std::string>{"-d", "300"}
                                                         : std::vector<std::string>{},
                         run_as(c.launcher));
    if (c.trap == Trap::request_strangers) {
        ASSERT_EQ(chown(request_fifo().c_str(), stranger, stranger), 0);
    }
    const bool swapping = c.trap == Trap::reply_swapped || c.trap == Trap::reply_swapped_held;
    std::optional<Process> swapper;
    std::vector<std::string> swap_args{"fifo", "lanceur_ihm.fifo", scratch};
    const std::string old_fifo = dir_ + "/fifo/old.fifo";
    if (c.trap == Trap::old_fifo_renamed) {
        // Left by an earlier run of root's: root's, in the owner's folder.
        ASSERT_EQ(mkfifo(old_fifo.c_str(), 0644), 0);
        swap_args = {"fifo", "lanceur_ihm.fifo", "old.fifo", "fichier"};
    }
    // The owner's FIFO under two names: neither may be removed.
    const std::string decoy = dir_ + "/fifo/decoy.fifo";
    const std::string decoy_link = dir_ + "/fifo/decoy.link";
    if (c.trap == Trap::reply_exchanged) {
        ASSERT_EQ(mkfifo(decoy.c_str(), 0600), 0);
        ASSERT_EQ(chown(decoy.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(link(decoy.c_str(), decoy_link.c_str()), 0);
        swap_args = {"fifo", "lanceur_ihm.fifo", "decoy.fifo", "échange"};
    }
    if (swapping || c.trap == Trap::old_fifo_renamed || c.trap == Trap::reply_exchanged) {
        swapper.emplace(dir_, staged::reply_swapper(), swap_args, run_as(c.folder_owner));
        ASSERT_TRUE(swapper->wait_for_output("prêt\n", ms(10000))) << swapper->finish(ms(1000)).err;
    }
    // A folder of root's at the end of a link in the folder's place, with
    // FIFOs of root's named like the link's: one of another service.
    const std::string roots = dir_ + "/roots";
    const std::string fifo_folder = dir_ + "/fifo";
    if (c.trap == Trap::folder_linked) {
        ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((roots + "/ihm_lanceur.fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkfifo((roots + "/lanceur_ihm.fifo").c_str(), 0600), 0);
        ASSERT_EQ(rename(fifo_folder.c_str(), (fifo_folder + ".real").c_str()), 0);
        ASSERT_EQ(symlink(roots.c_str(), fifo_folder.c_str()), 0);
    }
    // Whoever owns the parent can move the launcher's folder away at any
    // moment and put its own, with a launcher of its own, in its place.
    if (c.trap == Trap::parent_strangers) {
        ASSERT_EQ(chown(dir_.c_str(), stranger, stranger), 0);
    }
    // The stranger's launcher stopped with bytes unread in its FIFO, and a
    // FIFO of the stranger's at the reply path.
    int unread_fd = -1;
    if (c.trap == Trap::unread_request) {
        ASSERT_TRUE(wait_until(ms(10000), [&] { return holds_open(launcher.pid(), request_fifo()); }));
        launcher.signal(SIGSTOP);
        unread_fd = open(request_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(unread_fd, 0) << strerror(errno);
        ASSERT_EQ(write(unread_fd, "junk", 4), 4);
        ASSERT_EQ(mkfifo(reply_fifo().c_str(), 0600), 0);
        ASSERT_EQ(chown(reply_fifo().c_str(), stranger, stranger), 0);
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
    if (held)
        how.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", IHM_STRACE, "-f", "-qq", "-o", "/dev/null",
                      "-e", "trace=mknodat", "-e", "inject=mknodat:delay_exit=100000"};
#endif

    std::map<std::string, int> seen;
    int sent = 0;
    for (int round = 0; round < c.rounds; ++round) {
        std::future<std::optional<std::string>> stolen;
        Outcome o;
        if (c.trap == Trap::request_linked || c.trap == Trap::folder_linked) {
            const std::string target = c.trap == Trap::request_linked ? other : roots + "/ihm_lanceur.fifo";
            Client client(dir_, {"8"});
            stolen = std::async(std::launch::async, [&target] { return by_hand::read_request(target.c_str(), ms(1000)); });
            o = client.finish(ms(10000));
            EXPECT_EQ(stolen.get(), std::nullopt) << "root wrote into another FIFO";
        } else if (c.trap == Trap::folder_moved) {
            Client client(dir_, {"8"});
            ASSERT_TRUE(wait_until(ms(10000), [&] { return count_of(launcher.output(), "(1 octets): 8") == 1 || (launcher.read_available(), false); }));
            ASSERT_EQ(rename(fifo_folder.c_str(), (fifo_folder + ".moved").c_str()), 0);
            o = client.finish(ms(10000));
            ASSERT_EQ(rename((fifo_folder + ".moved").c_str(), fifo_folder.c_str()), 0);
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
        // Both names of the owner's FIFO still stand; root's own, made as
        // the owner, went where the exchange put it.
        if (c.trap == Trap::reply_exchanged) {
            EXPECT_TRUE(wait_until(ms(10000), [&] {
                swapper->read_available();
                return count_of(swapper->output(), "échangé") == 1;
            })) << swapper->output();
            ASSERT_EQ(lstat(decoy_link.c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 2U) << "the owner's FIFO lost a name";
            ASSERT_EQ(unlink(reply_fifo().c_str()), 0);
            ASSERT_EQ(unlink(decoy_link.c_str()), 0);
            ASSERT_EQ(unlink(decoy.c_str()), 0);
        }
        // Root's old FIFO is where the swap put it, still root's.
        if (c.trap == Trap::old_fifo_renamed) {
            EXPECT_TRUE(wait_until(ms(10000), [&] {
                swapper->read_available();
                return count_of(swapper->output(), "échangé") == 1;
            })) << swapper->output();
            ASSERT_EQ(lstat(reply_fifo().c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_uid, 0U) << "root's old FIFO was given away";
            ASSERT_EQ(unlink(reply_fifo().c_str()), 0);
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
    if (c.trap == Trap::folder_linked) {
        // Nothing of the other service's was removed.
        EXPECT_EQ(access((roots + "/lanceur_ihm.fifo").c_str(), F_OK), 0);
        ASSERT_EQ(unlink(fifo_folder.c_str()), 0);
        ASSERT_EQ(rename((fifo_folder + ".real").c_str(), fifo_folder.c_str()), 0);
    }
    if (c.trap == Trap::parent_strangers) {
        ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
    }
    if (c.trap == Trap::request_strangers) {
        ASSERT_EQ(chown(request_fifo().c_str(), c.launcher, c.launcher), 0);
    }
    if (c.trap == Trap::unread_request) {
        ASSERT_EQ(unlink(reply_fifo().c_str()), 0);
        ASSERT_EQ(close(unread_fd), 0);
        launcher.signal(SIGCONT);
        // The stranger's bytes are told apart only once the launcher has
        // taken them: a caller that writes before that is refused with them.
        EXPECT_TRUE(wait_until(ms(10000), [&] {
            launcher.read_available();
            return count_of(launcher.output(), "junk") == 1;
        })) << launcher.output();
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
        RootCase{"slow_launcher", Trap::slow_launcher, 0700, nobody, nobody, 1, {""}, nobody},
        RootCase{"request_strangers", Trap::request_strangers, 0700, nobody, nobody, 1,
                 {text::open_request + refused}, nobody},
        RootCase{"folder_all_may_write", Trap::none, 01777, 0, stranger, 1, {text::open_request + refused},
                 stranger},
        RootCase{"request_linked", Trap::request_linked, 0700, nobody, nobody, 1, {text::open_request + loop},
                 nobody},
        // The way to the folder is judged from the root: a link, or a folder
        // a third user could swap, is refused before anything is made.
        RootCase{"folder_linked", Trap::folder_linked, 0700, nobody, nobody, 1, {text::open_request + loop},
                 nobody},
        RootCase{"parent_strangers", Trap::parent_strangers, 0700, nobody, nobody, 1, {text::open_request + refused},
                 nobody},
        RootCase{"unread_request", Trap::unread_request, 01777, 0, stranger, 1, {text::open_request + refused},
                 stranger},
        // Root's FIFO is made as the launcher's user: an old one of root's
        // renamed over it is refused, and stays root's.
        RootCase{"old_fifo_renamed", Trap::old_fifo_renamed, 0700, nobody, nobody, 1,
                 {text::open_reply + not_ours}, nobody},
        RootCase{"reply_exchanged", Trap::reply_exchanged, 0700, nobody, nobody, 1, {text::open_reply + not_ours},
                 nobody},
        RootCase{"folder_moved", Trap::folder_moved, 0700, nobody, nobody, 1, {text::read_reply + not_ours},
                 nobody}),
    CaseName());

// Root's command reaches the launcher alone: into a request FIFO that
// anyone else may read, root sends nothing.
struct ModeCase {
    const char *name;
    mode_t request_mode;
    bool answered;
};

class RootRequestModes : public LinkTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RootRequestModes, OnlyTheLauncherMayRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "runs as root with a launcher of another user: needs root";
    if (Process(dir_, "test", {"-x", staged::client()}, Spawn{as_user(nobody), {}, {}, true}).finish(ms(10000)).status != 0)
        GTEST_SKIP() << "nobody cannot reach " << staged::client();
    ASSERT_NO_FATAL_FAILURE(give_fifo_folder(nobody, 0700));
    LanceurDemo launcher(dir_, {}, run_as(nobody));
    ASSERT_EQ(chmod(request_fifo().c_str(), GetParam().request_mode), 0);

    const Outcome o = run_client(dir_, {"8"});
    if (GetParam().answered) {
        EXPECT_EQ(o.out, "8\n") << o.err;
        EXPECT_EQ(o.status, 8);
    } else {
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, text::open_request + "Permission denied\n");
        EXPECT_EQ(o.status, 255);
    }
    expect_no_reply_fifo();
    // The launcher's own user is answered after it, whatever the mode.
    const Outcome next = run_client(dir_, {"9"}, run_as(nobody));
    EXPECT_EQ(next.out, "9\n") << next.err;
    const std::string log = launcher.stop().out;
    EXPECT_EQ(count_of(log, "(1 octets): 8 "), GetParam().answered ? 1U : 0U) << log;
    EXPECT_EQ(count_of(log, "(0 octets)"), 0U) << log;
}

INSTANTIATE_TEST_SUITE_P(, RootRequestModes,
    ::testing::Values(ModeCase{"owner_alone", 0600, true}, ModeCase{"group_may_write", 0620, true},
                      ModeCase{"all_may_write", 0622, true}, ModeCase{"group_may_read", 0640, false},
                      ModeCase{"others_may_read", 0604, false}, ModeCase{"all_may_read", 0666, false}),
    CaseName());

} // namespace

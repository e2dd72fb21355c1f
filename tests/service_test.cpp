// The launcher under a service manager: readiness told as systemd's
// Type=notify waits for it, over a real datagram socket, and the guide's
// unit as systemd reads it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness.h"

namespace {

// A datagram socket bound at `name` (a path, or an abstract name after
// '@'), as a manager's NOTIFY_SOCKET is, told who sends each datagram.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0) << strerror(errno);
        const int on = 1;
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0) << strerror(errno);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(name.size(), sizeof addr.sun_path) << name;
        memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
        const bool abstract = name[0] == '@';
        if (abstract)
            addr.sun_path[0] = '\0';
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr *>(&addr), size), 0) << name << ": " << strerror(errno);
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    // The next datagram and its sender's process, or nothing within timeout_ms.
    std::optional<std::pair<std::string, pid_t>> receive(int timeout_ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return std::nullopt;
        char text[256];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{text, sizeof text};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &msg, 0);
        EXPECT_GE(n, 0) << strerror(errno);
        EXPECT_EQ(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC), 0);
        pid_t from = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred who{};
                memcpy(&who, CMSG_DATA(c), sizeof who);
                from = who.pid;
            }
        return std::make_pair(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), from);
    }

private:
    int fd_ = -1;
};

// A program run through env with `env`'s arguments (NOTIFY_SOCKET set or
// unset); not native, so that the harness puts the emulator of a build for
// another machine after env.
Spawn with_env(std::vector<std::string> env)
{
    Spawn how;
    how.prefix = {"env"};
    how.prefix.insert(how.prefix.end(), env.begin(), env.end());
    return how;
}

// An address of its own for each case: the test's folder, in the socket's
// folder or as an abstract name.
struct Address {
    std::string name;
    bool abstract;
};

class Readiness : public LinkTest, public ::testing::WithParamInterface<Address> {};

TEST_P(Readiness, ToldOnceTheRequestFifoServes)
{
    const std::string name = GetParam().abstract ? "@" + dir_ + "/notify" : dir_ + "/notify";
    NotifySocket manager(name);
    ASSERT_FALSE(HasFailure());
    // The launcher makes its own request FIFO, as one under systemd does.
    ASSERT_EQ(unlink(request_fifo().c_str()), 0) << strerror(errno);
    Process launcher(dir_, staged::lanceur_demo(), {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"},
                     with_env({"NOTIFY_SOCKET=" + name}));
    const auto told = manager.receive(ms(10000));
    // At once: what the link has done by the time it tells.
    struct stat st {};
    const int there = lstat(request_fifo().c_str(), &st);
    ASSERT_TRUE(told) << "no datagram: " << launcher.errors();
    EXPECT_EQ(told->first, "READY=1");
    // From the main process, the only one systemd hears by default.
    EXPECT_EQ(told->second, launcher.pid());
    ASSERT_EQ(there, 0) << "no request FIFO when ready: " << strerror(errno);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & (S_ISVTX | S_ISGID), static_cast<mode_t>(S_ISVTX | S_ISGID)) << "not marked yet";

    EXPECT_EQ(run_client(dir_, {"42"}).out, "42\n");
    EXPECT_FALSE(manager.receive(ms(200))) << "more than one datagram";
    launcher.signal(SIGTERM);
    const Outcome o = launcher.finish(ms(10000));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Service, Readiness,
                         ::testing::Values(Address{"path", false}, Address{"abstract", true}), CaseName());

using NoManager = LinkTest;

// Without NOTIFY_SOCKET, nothing sent and nothing said: where strace can
// watch it natively, no socket is even made.
TEST_F(NoManager, NothingSentAndServes)
{
    Spawn how = with_env({"-u", "NOTIFY_SOCKET"});
    const std::string trace = dir_ + "/trace";
#if defined(IHM_STRACE) && !defined(__SANITIZE_ADDRESS__)
    // (Not under the sanitizers: their leak check ends a traced program.)
    const bool traced = !emulated();
    if (traced)
        how.prefix.insert(how.prefix.end(), {IHM_STRACE, "-f", "-qq", "-e", "trace=%network", "-o", trace, "--"});
#else
    const bool traced = false;
#endif
    LanceurDemo launcher(dir_, {}, how);
    EXPECT_EQ(run_client(dir_, {"42"}).out, "42\n");
    // Under strace, its child is the stand-in: stopped by TERM, strace
    // ends with its status.
    pid_t demo = launcher.pid();
    if (traced) {
        std::ifstream children("/proc/" + std::to_string(demo) + "/task/" + std::to_string(demo) + "/children");
        children >> demo;
    }
    ASSERT_EQ(kill(demo, SIGTERM), 0) << strerror(errno);
    const Outcome o = launcher.finish(ms(10000));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    if (traced) {
        std::ifstream in(trace);
        ASSERT_TRUE(in) << trace;
        std::stringstream calls;
        calls << in.rdbuf();
        EXPECT_EQ(calls.str(), "") << "network calls without NOTIFY_SOCKET";
    }
}

// A socket that cannot be told: logged, and the launcher serves all the same.
struct BadSocket {
    std::string name;
    std::string address; // after the test's folder, or alone where it starts with no '/'
    std::string why;
};

class Unreachable : public LinkTest, public ::testing::WithParamInterface<BadSocket> {};

TEST_P(Unreachable, LoggedAndServes)
{
    const std::string &a = GetParam().address;
    const std::string address = a[0] == '/' ? dir_ + a : a[0] == '@' ? "@" + dir_ + a.substr(1) : a;
    LanceurDemo launcher(dir_, {}, with_env({"NOTIFY_SOCKET=" + address}));
    launcher.read_available();
    EXPECT_EQ(launcher.errors(), "lanceur_demo: systemd: READY=1: " + GetParam().why + "\n");
    EXPECT_EQ(run_client(dir_, {"42"}).out, "42\n");
    const Outcome o = launcher.stop();
    EXPECT_EQ(o.status, 0) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Service, Unreachable,
                         ::testing::Values(BadSocket{"no_such_path", "/nobody", "No such file or directory"},
                                           BadSocket{"nobody_bound", "@/nobody", "Connection refused"},
                                           BadSocket{"other_kind", "vsock:2:9", "Address family not supported by protocol"},
                                           BadSocket{"too_long", "/" + std::string(120, 'x'), "File name too long"}),
                         CaseName());

using Restarted = LinkTest;

// What the guide says a restart costs: the caller in its turn fails at
// once; one that comes while the launcher is dead waits for a reader, and
// the launcher started again on the FIFO the dead one left serves it.
TEST_F(Restarted, CallerInItsTurnFailsTheNextIsServed)
{
    auto dead = std::make_unique<LanceurDemo>(dir_, std::vector<std::string>{"-d", "3000"});
    Client in_turn(dir_, {"7", "/v"});
    ASSERT_TRUE(wait_until(ms(10000), [&] {
        dead->read_available();
        return dead->output().find("requête (1 octets): 7") != std::string::npos;
    })) << dead->output();
    dead->signal(SIGKILL);
    EXPECT_EQ(dead->finish(ms(10000)).signal, SIGKILL);
    const auto since = std::chrono::steady_clock::now();
    const Outcome o = in_turn.finish(ms(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(ms(1000)));
    EXPECT_EQ(o.err, text::read_reply + "Connection reset by peer\n");
    EXPECT_EQ(o.status, 255);

    Client waiting(dir_, {"8"});
    EXPECT_FALSE(waiting.wait_for_output("8", ms(300))) << "answered with no launcher";
    const std::string name = dir_ + "/notify";
    NotifySocket manager(name);
    Process again(dir_, staged::lanceur_demo(), {"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"},
                  with_env({"NOTIFY_SOCKET=" + name}));
    const auto told = manager.receive(ms(10000));
    ASSERT_TRUE(told) << again.errors();
    EXPECT_EQ(told->first, "READY=1");
    const Outcome served = waiting.finish(ms(10000));
    EXPECT_EQ(served.out, "8\n") << served.err;
    EXPECT_EQ(served.status, 8);
    again.signal(SIGTERM);
    EXPECT_EQ(again.finish(ms(10000)).status, 0);
}

// The block of `guide` that follows `section`, fenced as ```ini.
std::string unit_of(const std::string &guide, const std::string &section)
{
    std::ifstream in(guide);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::size_t at = text.find("\n## " + section + "\n");
    const std::size_t start = at == std::string::npos ? at : text.find("\n```ini\n", at);
    if (start == std::string::npos)
        return "";
    const std::size_t from = start + std::strlen("\n```ini\n");
    const std::size_t end = text.find("\n```", from);
    return end == std::string::npos ? "" : text.substr(from, end + 1 - from);
}

using GuideUnit = LinkTest;

// The guide's unit, with its ExecStart pointed at the stand-in (verify
// wants the program there), as systemd reads it: not a word it ignores.
TEST_F(GuideUnit, SystemdTakesIt)
{
    if (!std::ifstream(LAUNCHER_GUIDE))
        GTEST_SKIP() << "the guide is not on this machine (a board's guest has the test programs alone)";
    std::string unit = unit_of(LAUNCHER_GUIDE, "Under systemd");
    ASSERT_NE(unit, "") << "no ```ini block under \"## Under systemd\" in " << LAUNCHER_GUIDE;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    // The FIFOs it serves stand in the folder it has made for it.
    std::smatch m;
    const std::regex exec(R"(\nExecStart=(/\S+) (\S+) (\S+)\n)");
    ASSERT_TRUE(std::regex_search(unit, m, exec)) << unit;
    const std::string program = m[1];
    std::smatch folder;
    ASSERT_TRUE(std::regex_search(unit, folder, std::regex(R"(\nRuntimeDirectory=(\S+)\n)"))) << unit;
    for (const int fifo : {2, 3})
        EXPECT_EQ(m[fifo].str().rfind("/run/" + folder[1].str() + "/", 0), 0u) << m[fifo];
#ifndef IHM_SYSTEMD_ANALYZE
    GTEST_SKIP() << "no systemd-analyze here";
#else
    unit.replace(static_cast<std::size_t>(m.position(1)), program.size(), staged::lanceur_demo());
    const std::string path = dir_ + "/lanceur.service";
    std::ofstream(path) << unit;
    Spawn how;
    how.native = true;
    Process verify(dir_, IHM_SYSTEMD_ANALYZE, {"verify", path}, how);
    const Outcome o = verify.finish(ms(30000));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // Its words on other units of this machine are not the guide's.
    EXPECT_EQ((o.out + o.err).find("lanceur.service"), std::string::npos) << o.out << o.err;
#endif
}

} // namespace

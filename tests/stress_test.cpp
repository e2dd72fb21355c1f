// Under load and faults: a caller never gets another caller's answer, no
// run hangs through its own fault, and no run leaves a reply FIFO behind.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "by_hand.h"

namespace {

// ---- concurrent callers ----------------------------------------------------

using Concurrent = LinkTest;


// A second client while the first waits for the launcher: the second is
// turned away and leaves the first one's reply FIFO alone.
TEST_F(Concurrent, SecondClientIsTurnedAwayAndFirstKeepsItsAnswer)
{
    Client first(dir_, {"premier", "/v"});
    ASSERT_TRUE(first.wait_for_output(text::created, ms(10000)));

    const Outcome second = run_client(dir_, {"second", "/v"});
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, text::busy);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(fifo_dir(), (std::vector<std::string>{"ihm_lanceur.fifo", "lanceur_ihm.fifo"}));

    auto launcher = serve("21\n");
    const Outcome o = first.finish(ms(10000));
    const Served served = launcher.get();
    EXPECT_EQ(served.request, "premier");
    EXPECT_EQ(served.reply_error, 0);
    EXPECT_EQ(o.out, trace_of("premier", "21\n", 21));
    EXPECT_EQ(o.status, 21);
    expect_no_reply_fifo();
}

// The stand-in launcher answers a numeric command with the number itself,
// so each caller can tell its own answer from anyone else's.
class LanceurDemoLoad : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        launcher_ = std::make_unique<LanceurDemo>(dir_);
    }

    // Stops the launcher and gives back its log.
    std::string stop_launcher()
    {
        const Outcome o = launcher_->stop();
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        return o.out;
    }

    std::unique_ptr<LanceurDemo> launcher_;
};

TEST_F(LanceurDemoLoad, RoundsOfCallersStartedTogetherGetTheirOwnAnswerOrAreTurnedAway)
{
    constexpr int rounds = 25;
    constexpr int callers = 8;
    int answered = 0;
    int busy = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Client>> clients;
        for (int k = 0; k < callers; ++k)
            clients.push_back(std::make_unique<Client>(dir_, std::vector<std::string>{std::to_string(1000 + round * callers + k)}));
        for (int k = 0; k < callers; ++k) {
            const int n = 1000 + round * callers + k;
            const Outcome o = clients[static_cast<std::size_t>(k)]->finish(ms(20000));
            ASSERT_FALSE(o.timed_out) << "caller " << n << " hung";
            ASSERT_EQ(o.signal, 0) << "caller " << n << " killed";
            // Told apart by what they print: an answer too can end with 1.
            if (!o.err.empty()) {
                EXPECT_EQ(o.err, text::busy) << "caller " << n;
                EXPECT_EQ(o.out, "");
                EXPECT_EQ(o.status, 1);
                ++busy;
            } else {
                EXPECT_EQ(o.out, std::to_string(n) + "\n") << "caller " << n;
                EXPECT_EQ(o.status, n & 0xff);
                EXPECT_EQ(o.err, "");
                ++answered;
            }
        }
        expect_no_reply_fifo();
    }
    std::printf("[  counts  ] %d callers: %d answered, %d turned away\n", rounds * callers, answered, busy);
    // Whoever takes the link first in a round is answered.
    EXPECT_GE(answered, rounds);

    const std::string log = stop_launcher();
    EXPECT_EQ(count_of(log, "=> réponse:"), static_cast<std::size_t>(answered)) << log;
    EXPECT_EQ(count_of(log, "réponse perdue"), 0U) << log;
}

TEST_F(LanceurDemoLoad, AThousandExchangesInARow)
{
    constexpr int exchanges = 1000;
    for (int i = 0; i < exchanges; ++i) {
        const int n = i * 7919 - 3000000; // both signs, many widths
        const Outcome o = run_client(dir_, {std::to_string(n)});
        ASSERT_EQ(o.out, std::to_string(n) + "\n") << "exchange " << i << ": " << o.err;
        ASSERT_EQ(o.status, n & 0xff) << "exchange " << i;
    }
    expect_no_reply_fifo();
    const std::string log = stop_launcher();
    EXPECT_EQ(count_of(log, "=> réponse:"), static_cast<std::size_t>(exchanges));
    EXPECT_EQ(count_of(log, "réponse perdue"), 0U) << log;
}

// Callers started in rounds, half of them killed 0 to 1.5 ms after they
// start: whatever the moment, no merged request is carried out, no caller
// gets another's answer, and the link stays sound.
TEST_F(LanceurDemoLoad, KillMixSoak)
{
    const KillMix mix = kill_mix(dir_, emulated() ? 10 : 20, [this] { launcher_->read_available(); });
    EXPECT_EQ(mix.hung, 0);
    EXPECT_EQ(mix.wrong, std::vector<std::string>{});
    const std::vector<int> &refused = mix.refused;
    // A last caller takes whatever the last killed one left.
    EXPECT_EQ(run_client_until_not_busy(dir_, {"1"}, ms(10000)).out, "1\n");
    expect_no_reply_fifo();
    EXPECT_GT(mix.answered, 0);
    EXPECT_GT(mix.killed, 0);

    // The stand-in tells a killed caller's bytes from the next one's: it
    // refuses only a caller it gave up on, past its wait, and says so.
    const std::string log = stop_launcher();
    EXPECT_LE(refused.size(), count_of(log, "requête incomplète: abandonnée, réponse: -1"))
        << refused.size() << " callers refused, not all given up on:\n" << log;
    for (std::size_t at = log.find("requête ("); at != std::string::npos; at = log.find("requête (", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // One caller's number; or nothing, from one killed before it wrote.
        const bool one_caller = line.rfind("requête (6 octets): ", 0) == 0 || line.rfind("requête (0 octets): ", 0) == 0 ||
                                line == "requête (1 octets): 1 => réponse: 1";
        EXPECT_TRUE(one_caller) << "carried out: " << line;
    }
}

// ---- killed runs -----------------------------------------------------------

struct KilledCase {
    const char *name;
    std::string wait_line; // the trace line after which the run waits
    bool launcher_reads;      // whether the launcher took the request
};

class KilledRun : public LinkTest, public ::testing::WithParamInterface<KilledCase> {};

// A run killed while it waits leaves its reply FIFO; the next run removes
// it and goes on as usual, every time.
TEST_P(KilledRun, NextRunSucceedsAtOnceAndLeavesNothing)
{
    for (int round = 0; round < 10; ++round) {
        {
            Client killed(dir_, {"perdu", "/v"});
            std::future<std::optional<std::string>> reader;
            if (GetParam().launcher_reads)
                reader = std::async(std::launch::async, [this] {
                    return by_hand::read_request(request_fifo().c_str(), ms(10000));
                });
            ASSERT_TRUE(killed.wait_for_output(GetParam().wait_line, ms(10000)));
            killed.signal(SIGKILL);
            EXPECT_EQ(killed.finish(ms(10000)).signal, SIGKILL);
            if (reader.valid()) {
                EXPECT_EQ(reader.get(), "perdu");
            }
        }
        ASSERT_EQ(fifo_dir(), (std::vector<std::string>{"ihm_lanceur.fifo", "lanceur_ihm.fifo"}));

        const auto [o, served] = exchange({"suivant", "/v"}, "8\n");
        EXPECT_EQ(served.request, "suivant");
        EXPECT_EQ(o.out, trace_of("suivant", "8\n", 8));
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 8);
        expect_no_reply_fifo();
    }
}

INSTANTIATE_TEST_SUITE_P(, KilledRun,
    ::testing::Values(
        KilledCase{"waiting_for_the_launcher_to_read", text::created, false},
        KilledCase{"waiting_for_the_reply", text::reply_open, true}),
    CaseName());

// ---- the launcher going away -----------------------------------------------

using LauncherGoesAway = LinkTest;

// A launcher that takes the request and dies: the client waits, as it must,
// for an answer that only the launcher can give; once it is killed, the
// next run heals at once. (A stop would leave a keeper: see the stop tests.)
TEST_F(LauncherGoesAway, AfterReadingTheClientWaitsAndTheNextRunHeals)
{
    {
        Client waiting(dir_, {"cmd", "/v"});
        auto reader = std::async(std::launch::async, [this] {
            return by_hand::read_request(request_fifo().c_str(), ms(10000));
        });
        EXPECT_EQ(reader.get(), "cmd");
        ASSERT_TRUE(waiting.wait_for_output(text::reply_open, ms(10000)));
        EXPECT_FALSE(waiting.wait_for_output(text::read, ms(500)));
        EXPECT_FALSE(waiting.outputs_closed()) << "the client gave up";
        waiting.signal(SIGKILL);
        EXPECT_EQ(waiting.finish(ms(10000)).signal, SIGKILL);
    }
    const auto [o, served] = exchange({"suivant"}, "3\n");
    EXPECT_EQ(o.out, "3\n");
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "");
    expect_no_reply_fifo();
}

// ---- the launcher stopped or started again ---------------------------------

// What happens to the launcher while a caller waits.
enum class Restart {
    new_fifo_before_reading,  // killed with its FIFO in place, started again on a new one
    new_fifo_while_working,   // killed while it carries out the command, started again on a new FIFO
    gone_before_reading,      // killed, its FIFO removed: no launcher any more
    same_fifo_before_reading, // killed, started again on the FIFO it left
    remakes_its_fifo,         // removes its FIFO while it works, makes it again once it has answered
    started_anew,             // one request a start, its FIFO removed and made anew 30 ms after each answer
};

struct RestartCase {
    std::string name;
    std::string launcher; // "lanceur_demo", or a request mode of launcher_kind
    Restart what;
};

class LauncherRestarts : public LinkTest, public ::testing::WithParamInterface<RestartCase> {
protected:
    std::unique_ptr<Process> start(int work_ms) const
    {
        if (GetParam().launcher == "lanceur_demo")
            return std::make_unique<LanceurDemo>(dir_, std::vector<std::string>{"-d", std::to_string(work_ms)});
        return std::make_unique<KindLauncher>(dir_, GetParam().launcher, "retrying", work_ms);
    }
    // A new FIFO at the request path, put there in one step. (The stand-in
    // is started on a new FIFO in any case, and makes it in two: a caller
    // that looks in between finds no launcher.)
    void new_request_fifo() const
    {
        const std::string made = request_fifo() + ".new";
        ASSERT_EQ(mkfifo(made.c_str(), 0600), 0) << strerror(errno);
        ASSERT_EQ(rename(made.c_str(), request_fifo().c_str()), 0) << strerror(errno);
    }
    static void kill_it(std::unique_ptr<Process> &launcher)
    {
        launcher->signal(SIGKILL);
        EXPECT_EQ(launcher->finish(ms(10000)).signal, SIGKILL);
        launcher.reset();
    }
};

// No caller waits for ever on a FIFO that nobody will read again, and the
// next caller is answered: the link is free.
TEST_P(LauncherRestarts, NoCallerWaitsOnALauncherThatIsGone)
{
    const Restart what = GetParam().what;
    std::unique_ptr<Process> launcher = start(what == Restart::new_fifo_while_working ? 60000 : 300);
    // Callers one right after another meet the path empty between two
    // FIFOs, and wait for the next: none is lost.
    if (what == Restart::started_anew) {
        for (int i = 1; i <= 20; ++i) {
            const Outcome o = run_client(dir_, {std::to_string(i)});
            EXPECT_EQ(o.out, std::to_string(i) + "\n") << o.err;
            EXPECT_EQ(o.status, i);
        }
        expect_no_reply_fifo();
        return;
    }
    if (what == Restart::remakes_its_fifo) {
        for (int i = 1; i <= 5; ++i) {
            const std::string cmd = std::to_string(i);
            const Outcome o = run_client(dir_, {cmd});
            EXPECT_EQ(o.out, cmd + "\n") << o.err;
            EXPECT_EQ(o.status, i);
            EXPECT_EQ(o.err, "");
            // The next caller comes once the FIFO stands again.
            ASSERT_TRUE(wait_until(ms(5000), [this] { return access(request_fifo().c_str(), F_OK) == 0; }));
        }
        expect_no_reply_fifo();
        return;
    }
    if (what != Restart::new_fifo_while_working)
        kill_it(launcher);

    Client caller(dir_, {"7", "/v"});
    const std::string waits_at = what == Restart::new_fifo_while_working ? text::reply_open : text::created;
    ASSERT_TRUE(caller.wait_for_output(waits_at, ms(10000))) << caller.output();
    // Long enough for it to be waiting, not on its way.
    EXPECT_FALSE(caller.wait_for_output(text::read, ms(300)));
    if (what == Restart::new_fifo_while_working)
        kill_it(launcher);

    auto since = std::chrono::steady_clock::now();
    if (what == Restart::gone_before_reading) {
        ASSERT_EQ(unlink(request_fifo().c_str()), 0) << strerror(errno);
    } else {
        if (what != Restart::same_fifo_before_reading)
            new_request_fifo();
        launcher = start(0);
        // A caller that had not sent is timed from when the new launcher
        // reads: its start, seconds in a loaded guest, is not the caller's.
        if (what != Restart::new_fifo_while_working)
            since = std::chrono::steady_clock::now();
    }
    const Outcome o = caller.finish(ms(10000));
    const auto took = std::chrono::steady_clock::now() - since;
    EXPECT_LT(took, std::chrono::milliseconds(ms(1000)));
    switch (what) {
    case Restart::gone_before_reading:
        EXPECT_EQ(o.err, text::open_request + "No such file or directory\n");
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.out, text::created);
        break;
    case Restart::new_fifo_while_working:
        EXPECT_EQ(o.err, text::read_reply + "Connection reset by peer\n");
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.out.find(text::read), std::string::npos) << o.out;
        break;
    case Restart::new_fifo_before_reading:
        if (GetParam().launcher == "lanceur_demo" && o.status == 255) {
            EXPECT_EQ(o.err, text::open_request + "No such file or directory\n");
            break;
        }
        [[fallthrough]];
    default:
        EXPECT_EQ(o.out, trace_of("7", "7\n", 7));
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 7);
    }
    expect_no_reply_fifo();

    if (!launcher) {
        ASSERT_EQ(mkfifo(request_fifo().c_str(), 0600), 0) << strerror(errno);
        launcher = start(0);
    }
    const Outcome next = run_client(dir_, {"8"});
    EXPECT_EQ(next.out, "8\n") << next.err;
    EXPECT_EQ(next.status, 8);
    expect_no_reply_fifo();
}

// Each row against the stand-in and the two kinds of launcher that read the
// request FIFO; the one that removes it while it works on its own.
std::vector<RestartCase> restart_cases()
{
    const std::pair<const char *, Restart> rows[] = {
        {"new_fifo_before_reading", Restart::new_fifo_before_reading},
        {"new_fifo_while_working", Restart::new_fifo_while_working},
        {"gone_before_reading", Restart::gone_before_reading},
        {"same_fifo_before_reading", Restart::same_fifo_before_reading},
    };
    std::vector<RestartCase> cases;
    for (const auto &[row, what] : rows)
        for (const std::string launcher : {"lanceur_demo", "held-open", "per-request"}) {
            // The harness starts the stand-in on a FIFO of its own making.
            if (launcher == "lanceur_demo" && what == Restart::same_fifo_before_reading)
                continue;
            std::string name = std::string(row) + "_" + launcher;
            std::replace(name.begin(), name.end(), '-', '_');
            cases.push_back({name, launcher, what});
        }
    cases.push_back({"remakes_its_fifo_while_working", "remade", Restart::remakes_its_fifo});
    cases.push_back({"started_anew_on_a_new_fifo", "restarted", Restart::started_anew});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, LauncherRestarts, ::testing::ValuesIn(restart_cases()), CaseName());

using AnswerBeforeALook = LinkTest;

// A launcher that makes its FIFO anew once it has answered: a caller whose
// wait saw nothing, then looks at the request path after the answer and
// the new FIFO came, reads that answer rather than taking the launcher for
// gone. Its wait is held here 1.5 s after each poll, while the launcher
// answers at 0.5 s.
TEST_F(AnswerBeforeALook, IsReadThoughTheLauncherMadeItsFifoAnew)
{
    if (emulated())
        GTEST_SKIP() << "strace would see qemu-user's calls, not the client's";
#ifndef IHM_STRACE
    GTEST_SKIP() << "holds the client's wait with strace, which is missing";
#else
    KindLauncher launcher(dir_, "remade", "retrying", 500);
    Spawn held;
    // (The leak checker of a sanitized build cannot run under a tracer.)
    held.prefix = {"env", "ASAN_OPTIONS=detect_leaks=0", IHM_STRACE, "-f", "-qq", "-o", "/dev/null",
                   "-e", "trace=ppoll", "-e", "inject=ppoll:delay_exit=1500000"};
    const Outcome o = Client(dir_, {"7", "/v"}, held).finish(ms(20000));
    EXPECT_EQ(o.out, trace_of("7", "7\n", 7));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 7);
    expect_no_reply_fifo();
#endif
}

// ---- a launcher that dies with a caller's command -------------------------

enum class AfterDeath { left_dead, same_fifo, new_fifo };

struct DeathCase {
    const char *name;
    AfterDeath then;
};

// A stand-in at work on a caller's command, long enough for the caller to
// have seen that its launcher has it.
class DeadLauncherKeeper : public LinkTest {
protected:
    void start_the_work(std::unique_ptr<LanceurDemo> &launcher, Client &caller) const
    {
        ASSERT_TRUE(wait_until(ms(10000), [&] {
            launcher->read_available();
            return launcher->output().find("requête (1 octets): 7") != std::string::npos;
        })) << launcher->output();
        EXPECT_FALSE(caller.wait_for_output(text::read, ms(300)));
    }
};

class DeadLauncher : public DeadLauncherKeeper, public ::testing::WithParamInterface<DeathCase> {};

// The stand-in is killed while it carries out a caller's command: the
// caller ends within a second, whether the launcher stays dead or a
// supervisor starts it again, and the link is free for the next caller.
TEST_P(DeadLauncher, FreesItsCallerAtOnce)
{
    auto launcher = std::make_unique<LanceurDemo>(dir_, std::vector<std::string>{"-d", "3000"});
    Client caller(dir_, {"7", "/v"});
    ASSERT_NO_FATAL_FAILURE(start_the_work(launcher, caller));
    launcher->signal(SIGKILL);
    EXPECT_EQ(launcher->finish(ms(10000)).signal, SIGKILL);
    const auto since = std::chrono::steady_clock::now();
    launcher.reset();
    // (The harness starts the stand-in on a new FIFO; a supervisor may well
    // start it again on the one it left.)
    std::unique_ptr<Process> again;
    if (GetParam().then == AfterDeath::same_fifo) {
        again = std::make_unique<Process>(dir_, staged::lanceur_demo(),
                                          std::vector<std::string>{"fifo/ihm_lanceur.fifo", "fifo/lanceur_ihm.fifo"});
        EXPECT_TRUE(again->wait_for_output("attente sur fifo/ihm_lanceur.fifo", ms(10000))) << again->output();
    }
    if (GetParam().then == AfterDeath::new_fifo)
        launcher = std::make_unique<LanceurDemo>(dir_);
    const Outcome o = caller.finish(ms(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(ms(1000)));
    EXPECT_EQ(o.err, text::read_reply + "Connection reset by peer\n");
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out.find(text::read), std::string::npos) << o.out;
    expect_no_reply_fifo();

    if (!launcher && !again)
        launcher = std::make_unique<LanceurDemo>(dir_);
    const Outcome next = run_client(dir_, {"8"});
    EXPECT_EQ(next.out, "8\n") << next.err;
    EXPECT_EQ(next.status, 8);
    expect_no_reply_fifo();
}

// A caller ended during the work leaves a keeper for the answer owed: the
// launcher's death frees the link from the keeper too, at once.
TEST_F(DeadLauncherKeeper, LetsTheLinkGo)
{
    auto launcher = std::make_unique<LanceurDemo>(dir_, std::vector<std::string>{"-d", "3000"});
    Client caller(dir_, {"7", "/v"});
    ASSERT_NO_FATAL_FAILURE(start_the_work(launcher, caller));
    caller.signal(SIGTERM);
    EXPECT_EQ(caller.finish(ms(10000)).signal, SIGTERM);
    EXPECT_EQ(run_client(dir_, {"6"}).err, text::busy) << "no keeper held the link";
    launcher->signal(SIGKILL);
    EXPECT_EQ(launcher->finish(ms(10000)).signal, SIGKILL);
    const auto since = std::chrono::steady_clock::now();
    launcher = std::make_unique<LanceurDemo>(dir_);
    const Outcome next = run_client_until_not_busy(dir_, {"8"}, ms(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(ms(1000)));
    EXPECT_EQ(next.out, "8\n") << next.err;
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, DeadLauncher,
    ::testing::Values(DeathCase{"left_dead", AfterDeath::left_dead}, DeathCase{"same_fifo", AfterDeath::same_fifo},
                      DeathCase{"new_fifo", AfterDeath::new_fifo}),
    CaseName());

// ---- replies, well or badly formed ----------------------------------------

struct ReplyCase {
    const char *name;
    std::string reply;
    int value;
};

class Replies : public LinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, FollowsAtoiAndSaturates)
{
    const auto [o, served] = exchange({"cmd"}, GetParam().reply);
    EXPECT_EQ(served.reply_error, 0);
    EXPECT_EQ(o.out, std::to_string(GetParam().value) + "\n");
    EXPECT_EQ(o.status, GetParam().value & 0xff);
    EXPECT_EQ(o.err, "");
    expect_no_reply_fifo();
}

INSTANTIATE_TEST_SUITE_P(, Replies,
    ::testing::Values(
        ReplyCase{"plain", "42\n", 42},
        ReplyCase{"leading_blanks_and_sign", "  \t-3\n", -3},
        ReplyCase{"plus_sign", "+8\n", 8},
        ReplyCase{"letters_only", "abc\n", 0},
        ReplyCase{"number_then_text", "17 pommes\n", 17},
        ReplyCase{"empty_line", "\n", 0},
        ReplyCase{"only_white_space", " \t \v\f\r\n", 0},
        ReplyCase{"sign_alone", "-\n", 0},
        ReplyCase{"sign_then_blank", "- 5\n", 0},
        ReplyCase{"carriage_return_line_feed", "42\r\n", 42},
        ReplyCase{"not_utf8_alone", "\xff\xfe\xc3\n", 0},
        ReplyCase{"number_then_not_utf8", "12\xff\xfe\n", 12},
        ReplyCase{"no_hexadecimal", "0x1F\n", 0},
        ReplyCase{"only_the_first_line", "12\n34\n", 12},
        ReplyCase{"no_newline_in_127_bytes_then_more", std::string(126, ' ') + "59\n", 5},
        ReplyCase{"int_max", "2147483647\n", INT_MAX},
        ReplyCase{"int_min", "-2147483648\n", INT_MIN},
        ReplyCase{"above_int_saturates", "2147483648\n", INT_MAX},
        ReplyCase{"below_int_saturates", "-99999999999\n", INT_MIN},
        ReplyCase{"beyond_64_bits_saturates", "123456789012345678901234567890\n", INT_MAX}),
    CaseName());

} // namespace

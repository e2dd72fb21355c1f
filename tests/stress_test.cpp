// Under load and faults: a caller never gets another caller's answer, no
// run hangs through its own fault, and no run leaves a reply FIFO behind.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include <unistd.h>

#include "harness.h"
#include "lanceur.h"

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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(emulated() ? 10 : 20);
    const unsigned seed = std::random_device{}();
    std::printf("[  seed    ] %u\n", seed);
    std::mt19937 random(seed);
    int number = 100000; // six digits: two requests run together make twelve
    int answered = 0;
    int busy = 0;
    int killed = 0;
    std::vector<int> refused;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::pair<int, std::unique_ptr<Client>>> callers;
        std::vector<std::pair<std::chrono::steady_clock::time_point, Client *>> kills;
        for (int k = 0; k < 8; ++k, ++number) {
            callers.emplace_back(number, std::make_unique<Client>(dir_, std::vector<std::string>{std::to_string(number)}));
            if (random() % 2 == 0)
                kills.emplace_back(std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 1500),
                                   callers.back().second.get());
        }
        std::sort(kills.begin(), kills.end());
        for (const auto &[when, client] : kills) {
            std::this_thread::sleep_until(when);
            client->signal(SIGKILL);
        }
        for (auto &[n, client] : callers) {
            const Outcome o = client->finish(ms(20000));
            ASSERT_FALSE(o.timed_out) << "caller " << n << " hung";
            if (o.signal == SIGKILL) {
                ++killed;
            } else if (o.status == 1 && o.err == text::busy) {
                ++busy;
            } else if (o.out == "-1\n") {
                refused.push_back(n); // its request ran into a killed caller's
            } else {
                ASSERT_EQ(o.out, std::to_string(n) + "\n") << "caller " << n << ": " << o.err;
                ASSERT_EQ(o.signal, 0);
                ++answered;
            }
        }
        launcher_->read_available();
    }
    // A last caller takes whatever the last killed one left.
    EXPECT_EQ(run_client_until_not_busy(dir_, {"1"}, ms(10000)).out, "1\n");
    expect_no_reply_fifo();
    std::printf("[  counts  ] %d callers: %d answered, %d turned away, %d killed, %zu refused as merged\n",
                number - 100000, answered, busy, killed, refused.size());
    EXPECT_GT(answered, 0);
    EXPECT_GT(killed, 0);

    // A caller refused is one whose own bytes ran into a killed one's.
    const std::string log = stop_launcher();
    for (const int n : refused) {
        bool merged = false;
        for (std::size_t at = log.find("requête de deux appelants"); at != std::string::npos && !merged;
             at = log.find("requête de deux appelants", at + 1))
            merged = log.substr(at, log.find('\n', at) - at).find(std::to_string(n)) != std::string::npos;
        EXPECT_TRUE(merged) << "caller " << n << " refused, its bytes in no joined request:\n" << log;
    }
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
                    return lanceur::read_request(request_fifo().c_str(), ms(10000));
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
            return lanceur::read_request(request_fifo().c_str(), ms(10000));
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

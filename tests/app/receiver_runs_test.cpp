// Receiver runs through the program built with the simulated receiver:
// opening, configuration in order with every failure message, the start
// line, tuning, restarts after a lost or stalled receiver, and the shutdown.
#include <gtest/gtest.h>

#include <memory>

#include "beast_parser.h"
#include "live_support.h"

namespace {

// The report is written at exit; these hold for every clean end.
void expect_clean_bus(const std::string &report)
{
    // Expectations rather than assertions, so one nonzero counter does not hide the others.
    EXPECT_EQ(live::report_value(report, "open_handles"), 0) << report;
    EXPECT_EQ(live::report_value(report, "contexts"), 0) << report;
    EXPECT_EQ(live::report_value(report, "misuse"), 0) << report;
}

// One running program and the directory that holds its scenario and its report. The process sits
// behind a pointer, so sessions can live in a vector and be returned from start_all().
struct session {
    std::string dir;
    std::unique_ptr<live::process> p;
};

// Starts one session per scenario at once, so a table of cases costs the
// time of one.
std::vector<session> start_all(const char *name, const std::vector<std::string> &scenarios,
                               const std::vector<std::vector<std::string>> &args)
{
    // args is indexed by the scenario's position, so it needs at least as many entries as
    // scenarios.
    std::vector<session> s(scenarios.size());
    for (size_t i = 0; i < s.size(); i++) {
        s[i].dir = live::temp_dir(name);
        // The newline is added here, so a scenario comes without one at its end but may hold
        // several lines, such as "receiver 1\nreceiver 00000000DEADBEEF". The report path goes in
        // last, and the tests read that file after the end.
        live::write_text(s[i].dir + "/scenario",
                         scenarios[i] + "\nreport " + s[i].dir + "/report\n");
        s[i].p = std::make_unique<live::process>();
        // Not an ASSERT, which would need a function returning void; a failed start is recorded
        // and the session is still returned.
        EXPECT_TRUE(s[i].p->start(args[i], s[i].dir + "/scenario"));
    }
    return s;
}

TEST(ReceiverRuns, NoReceiverRetriesOpenEverySecondUntilInterrupt)
{
    std::vector<session> s = start_all(
        "noreceiver", {"no_receiver", "receiver 1"},
        {{"-v"}, {"-v", "-s", "0x0123456789ABCDEF"}});
    const std::string lines[] = {"tarvik_open() failed: TARVIK_ERROR_NOT_FOUND (-5)\n",
                                 "tarvik_open_sn() failed: TARVIK_ERROR_NOT_FOUND (-5)\n"};
    for (size_t i = 0; i < s.size(); i++) {
        // Three lines mean two pauses between attempts, about 2 s, so the lower bound of 1.5 s
        // below leaves slack but would catch retries without a pause.
        ASSERT_TRUE(s[i].p->wait_err(lines[i], 3, 60)) << s[i].p->err();
        // Attempts one second apart; an interrupt right after one lands in
        // the pause and ends the runs without a further open.
        EXPECT_GE(s[i].p->seconds(), 1.5);
        // Counted afresh because the sessions run side by side: while the first was being checked,
        // the second went on retrying and may have far more than three lines.
        const size_t seen = live::count_of(s[i].p->err(), lines[i]);
        ASSERT_TRUE(s[i].p->wait_err(lines[i], seen + 1, 30));
        const double line_seen = s[i].p->seconds();
        // Can already be above seen + 1 if this thread was held up after the wait. The loose check
        // below starts from this count and allows one more attempt between counting and
        // signalling.
        const size_t before_signal = live::count_of(s[i].p->err(), lines[i]);
        s[i].p->signal(SIGINT);
        // Taken after the signal was sent, so the difference from line_seen includes the sending
        // itself and can only make the strict check rarer, not wrong.
        const double signalled = s[i].p->seconds();
        EXPECT_EQ(s[i].p->wait_end(30), 0);
        const std::string err = s[i].p->err();
        // Strictly only when the signal went out within half a second of the
        // line, well inside the pause; on a busy machine this thread may have
        // been held up past it.
        if (signalled - line_seen < 0.5)
            EXPECT_EQ(live::count_of(err, lines[i]), seen + 1) << err;
        else
            EXPECT_LE(live::count_of(err, lines[i]), before_signal + 1) << err;
        EXPECT_EQ(err.find("Decoding started"), std::string::npos);
        EXPECT_EQ(err.find("No receiver found"), std::string::npos) << "-v has its own lines";
        expect_clean_bus(live::read_text(s[i].dir + "/report"));
    }
}

// The simulated receiver fails this request that many times and then lets it pass, so a later run
// succeeds. A null message marks a failure that must not stop the run. For request 26 the first
// failure is used up by the open, which carries on, and only the second reaches the configuration
// and produces the message.
struct failure_case {
    int request;
    int times; // the open sends request 26 once before the configuration does
    const char *message;
};

TEST(ReceiverRuns, FailingStepsAreReportedClosedAndRetried)
{
    const failure_case cases[] = {
        {12, 1, "tarvik_set_samplerate() failed: TARVIK_ERROR_LIBUSB (-1000)\n"},
        {13, 1, "tarvik_set_freq() failed: TARVIK_ERROR_LIBUSB (-1000)\n"},
        {21, 1, "tarvik_set_rf_bias() failed: TARVIK_ERROR_LIBUSB (-1000)\n"},
        {26, 2, "tarvik_set_packing() failed: TARVIK_ERROR_LIBUSB (-1000)\n"},
        {18, 1, "tarvik_set_linearity_gain() failed: TARVIK_ERROR_LIBUSB (-1000)\n"},
        {1, 1, "tarvik_start_rx() failed: TARVIK_ERROR_LIBUSB (-1000)\n"},
        // The serial read is only for the message: the run goes on.
        {11, 1, nullptr},
    };
    std::vector<std::string> scenarios;
    std::vector<std::vector<std::string>> args;
    for (const failure_case &c : cases) {
        scenarios.push_back("fail_request " + std::to_string(c.request) + " " +
                            std::to_string(c.times));
        args.push_back({"-v", "-v"});
    }
    std::vector<session> s = start_all("failures", scenarios, args);
    for (size_t i = 0; i < s.size(); i++) {
        SCOPED_TRACE(cases[i].request);
        live::process &p = *s[i].p;
        // Reached by every case: either the failure did not matter, or the retry got through
        // because the failures were used up.
        ASSERT_TRUE(p.wait_err("Started streaming!\n", 1, 60)) << p.err();
    }
    // All are signalled before any is waited for, so the shutdowns overlap too.
    for (session &x : s)
        x.p->signal(SIGINT);
    for (size_t i = 0; i < s.size(); i++) {
        SCOPED_TRACE(cases[i].request);
        live::process &p = *s[i].p;
        EXPECT_EQ(p.wait_end(30), 0);
        const std::string err = p.err();
        // With the serial read failing, the line that would name the serial is absent, yet the
        // only run starts at the first attempt and nothing is reported as failed.
        if (cases[i].message == nullptr) {
            EXPECT_EQ(live::count_of(err, "Acquired Tarvik device"), 0u) << err;
            EXPECT_EQ(live::count_of(err, "Decoding started"), 1u) << err;
            EXPECT_EQ(err.find("failed"), std::string::npos) << err;
        } else {
            EXPECT_EQ(live::count_of(err, cases[i].message), 1u) << err;
            // These are first occurrences, so the order below also shows that the failing run did
            // not print a start line before giving up. If the message or the restart line is
            // missing, its position is npos, the largest size_t, and the chain of comparisons
            // fails.
            const size_t failed = err.find(cases[i].message);
            const size_t pause = err.find("Unexpected stop, starting over!\n");
            const size_t started = err.find("Decoding started");
            EXPECT_TRUE(failed < pause && pause < started) << err;
            // Once for the run that failed and once for the one that replaced it: the receiver had
            // to be closed and opened again.
            EXPECT_EQ(live::count_of(err, "Acquired Tarvik device with serial 0000000000000001\n"),
                      2u)
                << err;
        }
        // Holds for the retried cases too, since a run that fails during configuration does not
        // print this line.
        EXPECT_EQ(live::count_of(err, "Decoding stopped\n"), 1u) << err;
        expect_clean_bus(live::read_text(s[i].dir + "/report"));
    }
}

// One command line and what it must lead to. bus holds the scenario lines, device the index of the
// opened receiver's section in the report, and acquired the serial as printed, padded to 16 hex
// digits. rate and frequency are in hertz.
struct start_case {
    const char *bus;
    int device; // the one the run opens
    const char *acquired;
    std::vector<std::string> args;
    const char *line;
    long long rate;
    long long frequency;
    int packing;
    int bias;
    bool narrow_if;
};

TEST(ReceiverRuns, StartLineTuningAndConfigurationOrder)
{
    // The start line shows the CPU target in place of the preamble filter when -C is given. A
    // filter of 7.25 is printed as 7.2, because it lies exactly halfway and one decimal rounds it
    // to the even digit. With -r the tuned frequency moves below 1090 MHz by an amount that
    // depends on the rate: 0.8 MHz at 12 MSPS, 3.8 MHz at 24. Packing is expected only in the 24
    // MSPS case, not at 20.
    const start_case cases[] = {
        {"receiver C0FFEE0123456789", 0, "C0FFEE0123456789",
         {"-m", "20", "-g", "10", "-C", "50", "-v"},
         "Decoding started at 20 MSPS (Gain: 10; CPU target: 50 %)\n", 20000000, 1090000000, 0, 0, false},
        {"receiver 1", 0, "0000000000000001", {"-v"},
         "Decoding started at 12 MSPS (Gain: auto; Preamble Filter: 4.0)\n", 12000000, 1090000000,
         0, 0, false},
        // -s picks the second receiver on the bus.
        {"receiver 1\nreceiver 00000000DEADBEEF", 1, "00000000DEADBEEF",
         {"-v", "-r", "-e", "7.25", "-b", "-s", "0xDEADBEEF"},
         "Decoding started at 12 MSPS (Gain: auto; Preamble Filter: 7.2)\n", 12000000, 1089200000, 0, 1,
         true},
        {"receiver 1", 0, "0000000000000001", {"-v", "-v", "-r", "-m", "24"},
         "Decoding started at 24 MSPS (Gain: auto; Preamble Filter: 4.0)\n", 24000000, 1086200000, 1, 0,
         true},
    };
    std::vector<std::string> scenarios;
    std::vector<std::vector<std::string>> args;
    for (const start_case &c : cases) {
        scenarios.push_back(c.bus);
        args.push_back(c.args);
    }
    std::vector<session> s = start_all("start", scenarios, args);
    for (size_t i = 0; i < s.size(); i++) {
        SCOPED_TRACE(cases[i].line);
        live::process &p = *s[i].p;
        ASSERT_TRUE(p.wait_err("Decoding started", 1, 60)) << p.err();
    }
    // Leaves the runs some time between the start line and the interrupt, as the checks below also
    // need the tuner requests that follow the start.
    usleep(300000);
    for (session &x : s)
        x.p->signal(SIGINT);
    for (size_t i = 0; i < s.size(); i++) {
        SCOPED_TRACE(cases[i].line);
        live::process &p = *s[i].p;
        EXPECT_EQ(p.wait_end(30), 0);
        const std::string err = p.err();
        EXPECT_NE(err.find(cases[i].line), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("Acquired Tarvik device with serial ") +
                           cases[i].acquired + "\n"),
                  std::string::npos)
            << err;
        // Compares two truth values, so the line must be there with packing and must be absent
        // without it.
        EXPECT_EQ(err.find("Packing enabled!\n") != std::string::npos, cases[i].packing == 1)
            << err;
        const std::string whole = live::read_text(s[i].dir + "/report");
        expect_clean_bus(whole);
        // The bus counters belong to the whole report, the values below to one receiver; with two
        // on the bus, the section of the wrong one would hold no configuration from this run.
        const std::string report = live::report_device(whole, cases[i].device);
        EXPECT_EQ(live::report_value(report, "frequency"), cases[i].frequency);
        EXPECT_EQ(live::report_value(report, "packing"), cases[i].packing);
        EXPECT_EQ(live::report_value(report, "bias"), cases[i].bias);
        EXPECT_EQ(live::report_value(report, "sample_rate"), cases[i].rate);
        // Tuner register 26: top bits 01 after the start.
        EXPECT_EQ(live::report_value(report, "tuner_26") & 0xC0, 0x40);
        EXPECT_EQ(live::report_value(report, "tuner_10"), cases[i].narrow_if ? 0xA0 : 0);
        EXPECT_EQ(live::report_value(report, "tuner_11"), cases[i].narrow_if ? 0x8F : 0);

        // After the open: rate, frequency, bias, packing, gain (automatic gains
        // off, then VGA, mixer, LNA), start, then the tuner registers.
        std::vector<unsigned> order;
        // Requests of type 0x02 are dropped because the search below wants an unbroken run of
        // numbers, and one of them in between would split it.
        for (const live::logged_request &r : live::report_requests(report))
            if (r.type != 0x02)
                order.push_back(r.request);
        const std::vector<unsigned> want = {12, 13, 21, 26, 18, 17, 16, 15, 14, 1, 1};
        // A search rather than a comparison from the front, since the open sends requests of its
        // own first, among them a 26.
        auto at = std::search(order.begin(), order.end(), want.begin(), want.end());
        ASSERT_NE(at, order.end()) << report;
        std::vector<unsigned> tuner(at + (long)want.size(), order.end());
        const std::vector<unsigned> want_tuner =
            cases[i].narrow_if ? std::vector<unsigned>{4, 4, 5, 4} : std::vector<unsigned>{5, 4};
        // Guards the iterator arithmetic below, which would run past the end of a shorter list.
        // Only the beginning is compared, so requests sent later in the run do not matter.
        ASSERT_GE(tuner.size(), want_tuner.size());
        EXPECT_EQ(std::vector<unsigned>(tuner.begin(), tuner.begin() + (long)want_tuner.size()),
                  want_tuner);
    }
}

// Three replies from one address, 200000 apart. The step from the last to the first of the next
// period is the same, 600000 + 50000 - 450000, so a repeated scene stays evenly spaced.
live::scene one_aircraft_scene()
{
    live::scene sc;
    sc.period = 600000;
    sc.add(17, 0x4840D6, 1, 50000, 900);
    sc.add(11, 0x4840D6, 2, 250000, 900);
    sc.add(17, 0x4840D6, 3, 450000, 900);
    return sc;
}

// Without -v the open attempts are silent; one line says why nothing
// happens, once per stretch without a receiver.
TEST(ReceiverRuns, MissingReceiverIsReportedOnceWithoutVerbose)
{
    const std::string dir = live::temp_dir("missing");
    const live::scene sc = one_aircraft_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    // Each SIGUSR1 carries out the next on_signal line, so the three signals below unplug, replug
    // and unplug again.
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir +
                                                        "/scene.raw\n"
                                                        "on_signal unplug\n"
                                                        "on_signal replug\n"
                                                        "on_signal unplug\n"
                                                        "report " + dir + "/report\n"));
    const std::string line = "No receiver found; trying again every second\n";
    live::process p;
    ASSERT_TRUE(p.start({}, dir + "/scenario"));
    ASSERT_TRUE(p.wait_out(3 * 49, 30)) << p.err();
    EXPECT_EQ(p.err().find(line), std::string::npos) << "not while a receiver streams";
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_err(line, 1, 30)) << p.err();
    // Some attempts in silence, then frames again from a new run.
    usleep(2500000);
    // Taken while no receiver is present, so the growth awaited next can only come from the new
    // run.
    const size_t before = p.out().size();
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_out(before + 3 * 49, 30)) << p.err();
    EXPECT_EQ(live::count_of(p.err(), line), 1u) << p.err();
    p.signal(SIGUSR1);
    // The second line shows that a successful run in between makes the program report the next
    // absence again.
    ASSERT_TRUE(p.wait_err(line, 2, 30)) << p.err();
    EXPECT_EQ(p.stop(SIGINT, 30), 0);
    // Compares the whole error output, so an open failure or any other extra line would fail the
    // test, not just a repeated notice.
    EXPECT_EQ(p.err(), "sim: unplug 0\n" + line + "sim: replug 0\nsim: unplug 0\n" + line);
    expect_clean_bus(live::read_text(dir + "/report"));
}

TEST(ReceiverRuns, UnplugEndsTheRunAndReplugResumesInANewRun)
{
    const std::string dir = live::temp_dir("unplug");
    const live::scene sc = one_aircraft_scene();
    ASSERT_TRUE(sc.write(dir + "/scene.raw"));
    // The test unplugs and replugs (SIGUSR1) once the program is where it
    // should be, however slow the machine.
    ASSERT_TRUE(live::write_text(dir + "/scenario", "source " + dir +
                                                        "/scene.raw\n"
                                                        "on_signal unplug\n"
                                                        "on_signal replug\n"
                                                        "report " + dir + "/report\n"));
    const uint16_t port = live::free_port();
    live::process p;
    ASSERT_TRUE(p.start({"-v", "-v", "-l", std::to_string(port) + ":beast"}, dir + "/scenario"));
    live::client first;
    ASSERT_TRUE(first.connect_to(port, 30));
    ASSERT_TRUE(p.wait_err("Client connected", 1, 30)) << p.err();
    // A long Beast frame has 23 bytes before escaping: escape, type, 6 of timestamp, 1 of signal
    // and 14 of message. Waiting for several before the unplug gives the first client frames to
    // match at the end.
    ASSERT_TRUE(first.wait_bytes(8 * 23, 30)) << p.err();
    p.signal(SIGUSR1);
    // The run ends when the stream stops, and its clients are dropped.
    ASSERT_TRUE(p.wait_err("Decoding stopped\n", 1, 30)) << p.err();
    EXPECT_TRUE(first.wait_closed(30));
    ASSERT_TRUE(p.wait_err("tarvik_open() failed: TARVIK_ERROR_NOT_FOUND (-5)\n", 1, 30))
        << p.err();
    p.signal(SIGUSR1);
    // Replugged: a new run, and the listener still takes clients.
    ASSERT_TRUE(p.wait_err("Decoding started", 2, 30)) << p.err();
    // A new client is needed because the first was dropped with its run.
    live::client second;
    ASSERT_TRUE(second.connect_to(port, 30));
    ASSERT_TRUE(p.wait_err("Client connected", 2, 30)) << p.err();
    ASSERT_TRUE(second.wait_bytes(8 * 23, 30)) << p.err();
    EXPECT_EQ(p.stop(SIGINT, 30), 0);

    const std::string err = p.err();
    // The receiver is gone, so switching it off fails; the run ends as usual.
    const size_t stop_failed = err.find("tarvik_stop_rx() failed: TARVIK_ERROR_LIBUSB (-1000)\n");
    const size_t stopped = err.find("Decoding stopped\n");
    // Also fails when the stop message is missing, as npos is not less than any position.
    EXPECT_LT(stop_failed, stopped) << err;
    // Each search starts where the previous one matched, because these lines can occur more than
    // once. A search from npos finds nothing, so one missing line carries through to the last;
    // that is why restarted is compared with npos explicitly.
    const size_t retry = err.find("Unexpected stop, starting over!\n", stopped);
    const size_t open_failed = err.find("tarvik_open() failed", retry);
    const size_t restarted = err.find("Decoding started", open_failed);
    EXPECT_TRUE(stopped < retry && retry < open_failed && open_failed < restarted &&
                restarted != std::string::npos)
        << err;
    // The two streams come from different runs, so each gets its own parser and is matched against
    // the scene separately.
    for (live::client *c : {&first, &second}) {
        beast_parser bp;
        const std::vector<uint8_t> bytes = c->data();
        ASSERT_TRUE(beast_parser_feed(&bp, bytes.data(), bytes.size())) << bp.error;
        ASSERT_FALSE(bp.frames.empty());
        std::vector<live::frame> frames;
        for (const beast_frame &b : bp.frames)
            frames.push_back({b.msg, b.timestamp, b.signal});
        const live::match_result m = live::match_frames(sc, frames, 2);
        EXPECT_TRUE(m.ok) << m.error;
    }
    expect_clean_bus(live::read_text(dir + "/report"));
}

TEST(ReceiverRuns, StalledStreamIsRestartedAfterMoreThan30Seconds)
{
    const std::string dir = live::temp_dir("stall");
    ASSERT_TRUE(live::write_text(dir + "/scenario",
                                 "at 1000 stall\nreport " + dir + "/report\n"));
    live::process p;
    ASSERT_TRUE(p.start({"-v"}, dir + "/scenario"));
    ASSERT_TRUE(p.wait_err("sim: stall", 1, 30)) << p.err();
    ASSERT_TRUE(p.wait_err("Please report this! (status: 0)\n", 1, 90)) << p.err();
    // Measured from the earliest the stall can have come (1 s after the
    // start), not from when this thread saw it.
    EXPECT_GT(p.seconds() - 1.0, 29.0);
    ASSERT_TRUE(p.wait_err("Decoding started", 2, 30)) << p.err();
    // Ends with SIGTERM where the other tests use SIGINT; the exit status must be 0 here as well.
    EXPECT_EQ(p.stop(SIGTERM, 30), 0);
    const std::string err = p.err();
    // Both lines are searched as one string, so nothing may be printed between them.
    const size_t nodata =
        err.find("No data from device for 15 seconds, attempting to restart decoder!\n"
                 "Please report this! (status: 0)\n");
    const size_t stopped = err.find("Decoding stopped\n", nodata);
    const size_t restarted = err.find("Decoding started", stopped);
    EXPECT_TRUE(nodata != std::string::npos && stopped != std::string::npos &&
                restarted != std::string::npos)
        << err;
    EXPECT_EQ(err.find("FATAL"), std::string::npos);
    expect_clean_bus(live::read_text(dir + "/report"));
}

} // namespace

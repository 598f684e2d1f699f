// The `run` command line: what each input gives, and which inputs are refused
// with exit status 2 and the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/Options.h"

namespace {

// Command lines are handed to the parser inside the test process, and what comes back is compared
// with tables of expected values or error texts. Parse builds the argument array, captures
// standard error around the call and returns a Parsed with the exit status, the options and the
// text. An empty nExit means that the command line was accepted, so tests of good input assert
// that first and print strErr if it fails. Tests of refused input expect kExitUsage, and two of
// them also examine the first line of strErr. The console helpers Printable and Decimal are tested
// directly, without Parse.
struct Parsed {
  std::optional<int> nExit;
  swhost::Options opts;
  std::string strErr;
};

// Takes the arguments without the program name, by value, because the name is put in front of them
// here. Parse({"send", "x"}) thus reaches the parser as three arguments, with "syswatch-host" at
// index 0.
Parsed Parse(std::vector<std::string> lArgs) {
  lArgs.insert(lArgs.begin(), "syswatch-host");
  std::vector<const char*> lArgv;
  lArgv.reserve(lArgs.size());
  // The array borrows each string's buffer, so lArgs must not change from here until the parser
  // has returned. That is why the program name is inserted before this loop.
  for (const std::string& strArg : lArgs) lArgv.push_back(strArg.c_str());
  Parsed parsed;
  // GoogleTest allows one capture of standard error at a time, so each start needs its matching
  // GetCapturedStderr. The parser's messages go into strErr and do not appear in the test's own
  // output.
  testing::internal::CaptureStderr();
  parsed.nExit = swhost::ParseOptions(static_cast<int>(lArgv.size()), lArgv.data(), parsed.opts);
  parsed.strErr = testing::internal::GetCapturedStderr();
  return parsed;
}

// Turns the phases into plain pairs, which have == and which GoogleTest can print, so that a whole
// schedule is compared at once. "100:60,0:60" becomes {100, 60}, {0, 60}, in the order typed.
std::vector<std::pair<unsigned int, double>> Phases(const swhost::Options& opts) {
  std::vector<std::pair<unsigned int, double>> lPhases;
  for (const hostsvc::LoadPhase& phase : opts.vecThrottledLoad)
    lPhases.emplace_back(phase.nPercent, phase.dSeconds);
  return lPhases;
}

// What stderr's lines show of a name: UTF-8 kept, every other byte outside
// printable ASCII escaped, so that no name forges a line or sends a terminal
// an escape sequence or broken text.
TEST(Console, PrintableKeepsUtf8AndEscapesTheRest) {
  // The texts are std::string and not char pointers because the last case holds a NUL byte in the
  // middle, which needs an explicit length of 3.
  struct Case {
    const char* pszName;
    std::string strText, strShown;
  };
  // Valid encoding alone is not enough to be kept: C2 9B is well-formed UTF-8 for the control
  // U+009B, and both its bytes are escaped, while C2 A0, the first code point after that control
  // range, stays. The malformed cases show that escaping goes byte by byte and resumes right after
  // the bad byte: in C3 followed by "(", the bracket is still shown as itself. F4 90 80 80 would
  // be U+110000, one past the last code point.
  const Case cases[] = {
      {"plain", "a b-c_d.so", "a b-c_d.so"},
      {"newline and escape", "a\n\x1b[31mb\x7f", "a\\x0a\\x1b[31mb\\x7f"},
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"no-break space kept", "\xc2\xa0", "\xc2\xa0"},
      {"C1 control (CSI)", "\xc2\x9b[31m", "\\xc2\\x9b[31m"},
      {"lone continuation", "\x80", "\\x80"},
      {"bytes that never start UTF-8", "\xff\xfe\xc0\xc1\xf5", "\\xff\\xfe\\xc0\\xc1\\xf5"},
      {"cut at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"cut by ASCII", "\xc3(", "\\xc3("},
      {"overlong", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(swhost::Printable(c.strText), c.strShown) << c.pszName;
}

// With no arguments at all the command is run, so the tables below may start directly with an
// option. The values here are also what those tables expect for options they leave out: 4 idle
// threads, 0 busy ones, a busy load of 50.
TEST(RunOptions, Defaults) {
  Parsed parsed = Parse({});
  ASSERT_FALSE(parsed.nExit) << parsed.strErr;
  const swhost::Options& opts = parsed.opts;
  EXPECT_EQ(opts.eCommand, swhost::Command::Run);
  EXPECT_FALSE(opts.dDuration);
  EXPECT_EQ(opts.nIdleThreads, 4u);
  EXPECT_EQ(opts.nBusyThreads, 0u);
  EXPECT_EQ(opts.nBusyLoad, 50u);
  // A percent without a time gives a phase of 0 seconds. A typed "100:0" is refused further down,
  // so a 0 here does not come from a duration somebody wrote.
  EXPECT_EQ(Phases(opts), (std::vector<std::pair<unsigned int, double>>{{100, 0}}));
  EXPECT_FALSE(opts.bNoView);
  EXPECT_FALSE(opts.bIdleFirst);
  EXPECT_EQ(opts.strTrace, "");
  EXPECT_EQ(opts.strPlot, "");
}

// The workload's order, for run and simulate only.
TEST(RunOptions, IdleFirst) {
  for (const char* pszCommand : {"run", "simulate"}) {
    Parsed parsed = Parse({pszCommand, "--idle-first"});
    ASSERT_FALSE(parsed.nExit) << parsed.strErr;
    EXPECT_TRUE(parsed.opts.bIdleFirst) << pszCommand;
  }
  // The extra "x" gives send a body, as in BodyBound where "send x" is accepted, so the option is
  // what is refused here.
  EXPECT_EQ(Parse({"send", "--idle-first", "x"}).nExit, swhost::kExitUsage);
}

TEST(RunOptions, GoodInputs) {
  using PhaseList = std::vector<std::pair<unsigned int, double>>;
  // Expected values for one accepted command line; the fields the line does not set must hold the
  // defaults.
  struct Case {
    std::vector<std::string> lArgs;
    unsigned int nIdle, nBusy, nBusyLoad;
    PhaseList lPhases;
  };
  // Leading zeros do not switch to octal: "010" is 10, where octal would give 8. A single phase
  // may omit its time, but a list needs one for each phase, so "100,0" stands among the refused
  // inputs below.
  const Case cases[] = {
      {{"--threads", "0", "--busy", "2", "--busy-load", "30"}, 0, 2, 30, {{100, 0}}},
      {{"run", "--threads", "200", "--busy-load", "100"}, 200, 0, 100, {{100, 0}}},
      {{"--throttled-load", "0"}, 4, 0, 50, {{0, 0}}},
      {{"--throttled-load", "100:60,0:60"}, 4, 0, 50, {{100, 60}, {0, 60}}},
      {{"--throttled-load", "50:1.5"}, 4, 0, 50, {{50, 1.5}}},
      {{"--throttled-load", "100:5,30:2,0:10"}, 4, 0, 50, {{100, 5}, {30, 2}, {0, 10}}},
      // Decimal, also with leading zeros; the longest phase there may be.
      {{"--threads", "010", "--busy", "007"}, 10, 7, 50, {{100, 0}}},
      {{"--throttled-load", "050:100000000,0:.5"}, 4, 0, 50, {{50, 1e8}, {0, 0.5}}},
      {{"--throttled-load", "100:0.01,0:0.010"}, 4, 0, 50, {{100, 0.01}, {0, 0.01}}},
      // The last of a repeated option counts.
      {{"--busy", "1", "--busy", "3", "--throttled-load", "20", "--throttled-load", "40"},
       4,
       3,
       50,
       {{40, 0}}},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.lArgs);
    // The label reads the first two arguments, so a case added to this table needs at least two.
    SCOPED_TRACE(c.lArgs[0] + " " + c.lArgs[1]);
    ASSERT_FALSE(parsed.nExit) << parsed.strErr;
    EXPECT_EQ(parsed.opts.nIdleThreads, c.nIdle);
    EXPECT_EQ(parsed.opts.nBusyThreads, c.nBusy);
    EXPECT_EQ(parsed.opts.nBusyLoad, c.nBusyLoad);
    EXPECT_EQ(Phases(parsed.opts), c.lPhases);
  }
}

TEST(RunOptions, OutputsAndDuration) {
  Parsed parsed = Parse({"--no-view", "--trace", "a.csv", "--plot", "b.png", "--duration", "90"});
  ASSERT_FALSE(parsed.nExit) << parsed.strErr;
  EXPECT_TRUE(parsed.opts.bNoView);
  EXPECT_EQ(parsed.opts.strTrace, "a.csv");
  EXPECT_EQ(parsed.opts.strPlot, "b.png");
  EXPECT_EQ(parsed.opts.dDuration, 90.0);
  // The upper bound itself is accepted; BadInputsExit2WithTheReason has 100000000.5 refused just
  // above it.
  EXPECT_EQ(Parse({"--duration", "100000000"}).opts.dDuration, 1e8);
}

TEST(SendOptions, BodyBound) {
  // The default bound on a body is 256 shifted left by 20 bits, 268435456 bytes or 256 MiB.
  EXPECT_EQ(Parse({"send", "x"}).opts.nMaxBodyBytes, 256u << 20);
  // "0100" must give one hundred; read as octal it would give 64.
  Parsed parsed = Parse({"send", "--max-body-bytes", "0100", "--body-file", "-"});
  ASSERT_FALSE(parsed.nExit) << parsed.strErr;
  EXPECT_EQ(parsed.opts.nMaxBodyBytes, 100u);
  // The refused values are a sign, a hex form, an exponent, 2 to the power of 40 plus 1, and an
  // empty text. The body "x" is present in each, so the number is the reason for the refusal.
  for (const char* pszBad : {"-1", "0x10", "1e3", "1099511627777", ""}) {
    SCOPED_TRACE(pszBad);
    EXPECT_EQ(Parse({"send", "--max-body-bytes", pszBad, "x"}).nExit, swhost::kExitUsage);
  }
}

TEST(SimulateOptions, SeedAndDuration) {
  struct Case {
    std::vector<std::string> lArgs;
    unsigned long nSeed;
  };
  // The first seed is 2 to the power of 64 minus 1, the largest a 64-bit count holds; the next
  // number up is refused below. A limit on the count of characters would break the third case,
  // where a hundred zeros precede 42. The last case gives no seed and so expects the default 1:
  // its point is that a duration of half a microsecond is accepted, while a tenth of one is not.
  const Case cases[] = {
      {{"simulate", "--seed", "18446744073709551615"}, 18446744073709551615ul},
      {{"simulate", "--seed", "0000000000000000001"}, 1},
      {{"simulate", "--seed", std::string(100, '0') + "42"}, 42},
      {{"simulate", "--duration", "0.0000005"}, 1},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.lArgs);
    SCOPED_TRACE(c.lArgs[1] + " " + c.lArgs[2]);
    ASSERT_FALSE(parsed.nExit) << parsed.strErr;
    EXPECT_EQ(parsed.opts.nSeed, c.nSeed);
  }
}

// Every number option reads one notation, plain decimals, and says its
// bounds in that notation, so that a bound can be typed back as it is shown.
TEST(NumberOptions, PlainDecimalsOnlyAndBoundsWrittenOut) {
  struct Case {
    std::vector<std::string> lArgs;
    std::string strReason;  // the first line on standard error, after "syswatch-host: "
  };
  // Most of these values would be in range if the exponent were read: 1e2 seconds is 100, far
  // below either bound. They are refused for their notation, and the message must still name the
  // bound of the command used: 100000000 seconds for run, 604800 for simulate, which is seven
  // days.
  const Case cases[] = {
      {{"run", "--duration", "1e2"},
       "--duration: '1e2' is not a positive decimal number of seconds up to 100000000"},
      {{"simulate", "--duration", "1e2"},
       "--duration: '1e2' is not a positive decimal number of seconds up to 604800"},
      {{"simulate", "--duration", "2E3"},
       "--duration: '2E3' is not a positive decimal number of seconds up to 604800"},
      {{"run", "--churn", "1e1"}, "--churn: '1e1' is not a decimal number from 0 to 6000"},
      {{"run", "--churn-life", "1e2"},
       "--churn-life: '1e2' is not a decimal number from 1 to 86400"},
      {{"simulate", "--read-cost", "1e1"},
       "--read-cost: '1e1' is not a decimal number from 0 to 1000"},
      {{"simulate", "--read-cost", "1001"},
       "--read-cost: '1001' is not a decimal number from 0 to 1000"},
      {{"run", "--throttled-load", "100:1e1"}, "--throttled-load: '100:1e1' is neither a percent"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.lArgs);
    SCOPED_TRACE(c.lArgs[0] + " " + c.lArgs[1] + " " + c.lArgs[2]);
    EXPECT_EQ(parsed.nExit, swhost::kExitUsage);
    // Without a newline find gives npos, and substr then returns the whole text, so the comparison
    // still works and shows what was printed.
    const std::string strFirst = parsed.strErr.substr(0, parsed.strErr.find('\n'));
    // A result of 0 means that the line starts with the expected text. It may go on after it, as
    // the --throttled-load message does.
    EXPECT_EQ(strFirst.find("syswatch-host: " + c.strReason), 0u) << strFirst;
  }
}

TEST(NumberOptions, PlainDecimalsInAnyLength) {
  struct Case {
    std::vector<std::string> lArgs;
    // A pointer to a member names the option to check, so one loop can cover options stored in
    // different fields.
    double swhost::Options::*pField;
    double dValue;
  };
  // Forty zeros and then a 1 put the digit in the 41st decimal place, so the value is 1e-41: tiny,
  // yet above zero and a valid double.
  const std::string strTiny = "0." + std::string(40, '0') + "1";
  const Case cases[] = {
      {{"--churn", ".5"}, &swhost::Options::dChurnPerMinute, 0.5},
      {{"--churn", "600."}, &swhost::Options::dChurnPerMinute, 600},
      {{"--churn", "0" + std::string(50, '0') + "12.50"}, &swhost::Options::dChurnPerMinute, 12.5},
      {{"--churn-life", "86400"}, &swhost::Options::dChurnLife, 86400},
      {{"simulate", "--churn", strTiny}, &swhost::Options::dChurnPerMinute, 1e-41},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.lArgs);
    SCOPED_TRACE(c.lArgs[0] + " " + c.lArgs[1]);
    ASSERT_FALSE(parsed.nExit) << parsed.strErr;
    // The comparison allows 4 units in the last place, which absorbs rounding but still tells
    // 1e-41 from 0.
    EXPECT_DOUBLE_EQ(parsed.opts.*c.pField, c.dValue);
  }
  Parsed parsed = Parse({"simulate", "--read-cost", strTiny, "--duration", "0.5"});
  ASSERT_FALSE(parsed.nExit) << parsed.strErr;
  EXPECT_DOUBLE_EQ(*parsed.opts.dReadCostUs, 1e-41);
  EXPECT_EQ(parsed.opts.dDuration, 0.5);
}

TEST(Console, DecimalWritesNumbersAsTheyAreTyped) {
  // The large values are here because default stream formatting would turn 1e8 into 1e+08, a
  // notation that the number options refuse.
  const std::pair<double, const char*> cases[] = {
      {32503680000, "32503680000"},
      {1e8, "100000000"},
      {0.01, "0.01"},
      {9.5, "9.5"},
      {18, "18"},
      {0, "0"},
  };
  for (const auto& [d, pszText] : cases) EXPECT_EQ(swhost::Decimal(d), pszText);
}

TEST(RunOptions, BadInputsExit2WithTheReason) {
  struct Case {
    std::vector<std::string> lArgs;
    std::string strReason;  // part of the first line on standard error
  };
  // Several refusals pair with accepted inputs above: "050:1e8,0:.5" fails where
  // "050:100000000,0:.5" passes, and a phase of 0.009 s fails where 0.01 s passes. The path cases
  // compare files and not spellings, so "x/../rp.csv" counts as rp.csv. With --plot and the
  // default module path, no --module is given, so the default is compared too.
  const Case cases[] = {
      {{"--threads", "-1"}, "--threads"},
      {{"--threads", "x"}, "--threads"},
      {{"--threads", "10001"}, "--threads"},
      {{"--busy", "1001"}, "--busy"},
      {{"--busy-load", "0"}, "--busy-load"},
      {{"--busy-load", "101"}, "--busy-load"},
      {{"--throttled-load", "101"}, "'101' is neither a percent"},
      {{"--throttled-load", "-5"}, "'-5' is neither a percent"},
      {{"--throttled-load", "abc"}, "'abc' is neither a percent"},
      {{"--throttled-load", "100:0"}, "'100:0' is neither a percent"},
      {{"--throttled-load", "100:-5"}, "'100:-5' is neither a percent"},
      {{"--throttled-load", ":60"}, "':60' is neither a percent"},
      {{"--throttled-load", "100:60,"}, "'100:60,' is neither a percent"},
      {{"--throttled-load", "100,0"}, "'100,0' is neither a percent"},
      {{"--throttled-load", "100:60,,0:60"}, "'100:60,,0:60' is neither a percent"},
      {{"--throttled-load", "100:x"}, "'100:x' is neither a percent"},
      {{"--throttled-load", "0:1e10"}, "'0:1e10' is neither a percent"},
      {{"--throttled-load", "050:1e8,0:.5"}, "'050:1e8,0:.5' is neither a percent"},
      {{"--throttled-load", "100:0.01,0:1e-2"}, "'100:0.01,0:1e-2' is neither a percent"},
      {{"--throttled-load", "0x10"}, "'0x10' is neither a percent"},
      {{"--throttled-load", " 50"}, "' 50' is neither a percent"},
      {{"--throttled-load", "50:0x10"}, "'50:0x10' is neither a percent"},
      // Shorter than a clock tick: unseen, and the simulation would crawl through it.
      {{"--throttled-load", "100:1e-300,0:1e-300"}, "'100:1e-300,0:1e-300' is neither"},
      {{"simulate", "--throttled-load", "100:0.009,0:60"}, "a phase from 0.01 s"},
      {{"--throttled-load", "100:0.000001"}, "is neither a percent"},
      // Octal and hex forms, signs and spaces are no decimal counts.
      {{"--threads", "0x10"}, "--threads: '0x10' is not a decimal number from 0 to 10000"},
      {{"--threads", "+5"}, "--threads: '+5' is not a decimal number"},
      {{"--threads", " 5"}, "--threads: ' 5' is not a decimal number"},
      {{"--busy", "1e2"}, "--busy: '1e2' is not a decimal number"},
      {{"--threads", "99999999999999999999999"}, "--threads"},
      // Beyond what the clocks can count, or no number at all.
      {{"--duration", "1e10"},
       "--duration: '1e10' is not a positive decimal number of seconds "
       "up to 100000000"},
      {{"--duration", "100000000.5"}, "--duration"},
      {{"--duration", "0x10"}, "--duration"},
      {{"--duration", "inf"}, "--duration"},
      {{"--duration", "nan"}, "--duration"},
      {{"--duration", " 5"}, "--duration"},
      {{"--duration", "1e-400"}, "--duration"},
      {{"--trace"}, "--trace"},
      {{"--plot"}, "--plot"},
      {{"--trace", ""}, "--trace: an empty path names no file"},
      {{"--plot", ""}, "--plot: an empty path names no file"},
      {{"--module", ""}, "--module: an empty path names no file"},
      {{"--trace", "same.csv", "--plot", "same.csv"}, "--trace and --plot name the same file"},
      {{"--trace", "same.csv", "--plot", "./same.csv"}, "--trace and --plot name the same file"},
      // An output over an input would overwrite it.
      {{"--module", "m.so", "--trace", "./m.so"}, "--trace names the module file"},
      {{"--plot", swhost::DefaultModulePath()}, "--plot names the module file"},
      {{"simulate", "--replay", "rp.csv", "--plot", "rp.csv"}, "--plot names the replay file"},
      {{"simulate", "--replay", "rp.csv", "--trace", "x/../rp.csv"},
       "--trace names the replay file"},
      {{"--metrics", "127.0.0.1:0", "--metrics-web-config", "web.yml", "--trace", "./web.yml"},
       "--trace names the --metrics-web-config file"},
      // Less than the simulation's microsecond; beyond the seed's 64 bits.
      {{"simulate", "--duration", "0.0000001"},
       "--duration: '0.0000001' is not a positive decimal number of seconds"},
      {{"simulate", "--seed", "18446744073709551616"}, "--seed"},
      // A long value is echoed cut short.
      {{"--threads", std::string(100000, '9')},
       "--threads: '" + std::string(60, '9') + "...' is not a decimal number"},
      {{"--throttled-load", std::string(100000, '5')}, "'" + std::string(60, '5') + "...' is"},
      {{"--no-view=maybe"}, "--no-view"},
      {{"--frobnicate"}, "--frobnicate"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.lArgs);
    // Some cases are a lone option with its value missing, so the second argument is read only if
    // there is one.
    SCOPED_TRACE(c.lArgs[0] + (c.lArgs.size() > 1 ? " " + c.lArgs[1] : ""));
    EXPECT_EQ(parsed.nExit, swhost::kExitUsage);
    std::string strFirst = parsed.strErr.substr(0, parsed.strErr.find('\n'));
    EXPECT_EQ(strFirst.rfind("syswatch-host: ", 0), 0u) << strFirst;
    EXPECT_NE(strFirst.find(c.strReason), std::string::npos) << strFirst;
    // Two cases pass 100000 characters; the bound fails if a message echoes such a value in full
    // instead of its first 60 characters and "...".
    EXPECT_LT(strFirst.size(), 300u);
    // The usage text is searched for in the whole output, since it does not have to be on the line
    // that gives the reason.
    EXPECT_NE(parsed.strErr.find("Usage: syswatch-host"), std::string::npos);
  }
}

}  // namespace

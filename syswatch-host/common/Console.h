// What the program tells the person running it: its exit statuses, and
// standard output and standard error as it writes to them. Every
// line written there passes through here, so that once the program has
// decided to end at once (a stop signal) nothing else reaches either: the
// line that says so is the last.
#pragma once

#include <string>

namespace swhost {

constexpr int kExitOk = 0;
// The module not loaded or started, a thread not started, the body file
// unreadable or too large, the trace, the plot or standard output not
// writable, or gnuplot failed.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// strValue in single quotes for a message, cut to its first 60 bytes and
// "..." when longer, so that a huge input does not make a huge line.
std::string Quote(const std::string& strValue);

// d as the command line takes it: plain decimal, never an exponent, the
// shortest that reads back as d ("9.5", "32503680000", "0.01").
std::string Decimal(double d);

// strText with every byte that fnKeep refuses written as \xNN.
std::string Escaped(const std::string& strText, bool (*fnKeep)(unsigned char c));

// strText with its control bytes (a newline in a file name, a terminal's
// escape sequence) written as \xNN, so that a line stays one plain line;
// so are bytes that are no part of well-formed UTF-8, which would garble a
// terminal, and the C1 controls (U+0080 to U+009F), which some terminals
// obey. Other UTF-8 characters are kept.
std::string Printable(const std::string& strText);

// Says strLine on standard error, prefixed with the program's name (standard
// output carries data), as Printable.
void Say(const std::string& strLine);

// Says strLine as Say does, as the last thing the program writes: from then
// on every write to standard output or error is dropped. What is under way
// is waited for, up to half a second (a pipe that nobody reads may never
// take it). For a program that is about to end.
void SayLast(const std::string& strLine);

// Writes strText to standard output. A failure is kept for
// StandardOutputError: errno read later may be another call's.
void PrintOut(const std::string& strText);

// errno of the first PrintOut that failed; 0 when none did.
int StandardOutputError();

// Writes strText as it is to standard output (nFd 1) or error (2), through
// the stream's writer (hostsvc/StreamWriter.h): waits until it is written
// unless the stream is blocked (a pipe nobody reads, a terminal stopped with
// Ctrl-S), when it stays queued. False with the errno when it could not be
// written, or was dropped for want of room (EAGAIN); true when it was
// dropped after SayLast.
bool WriteStandard(int nFd, const std::string& strText, int& nErrno);
// The same, never waiting: for a caller that holds the module's lock or the
// logger's.
void QueueStandard(int nFd, const std::string& strText);

// Waits, up to half a second, until what was queued for standard output and
// error is written, as the program ends. False when anything was lost:
// standard output's errno in nStdoutErrno (EAGAIN when text was dropped or
// left unwritten, 0 when all of it was written), or lines for standard error
// dropped or left unwritten.
bool EndStandardStreams(int& nStdoutErrno);

}  // namespace swhost

// Built into the programs that serve the exporter's endpoint, and only with
// -fsanitize=thread. Debian's civetweb is built without REENTRANT_TIME: each
// worker that writes a response of its own (404, 405, a timeout) formats its
// Date header in gmtime's one static buffer, so two at once race there. At
// worst a response carries a wrong date; nothing of ours calls gmtime.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char* __tsan_default_suppressions() { return "race:^gmtime$\n"; }

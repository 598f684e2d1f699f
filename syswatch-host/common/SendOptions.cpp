// `send`'s options.
#include "syswatch-host/common/OptionKit.h"

namespace swhost {

namespace {

const char kSendFooter[] =
    "Delivers one body to the module through the host's transmitter and prints each\n"
    "message the module transmits as TYPE<TAB>BODY on standard output (nothing when\n"
    "the request gets no answer). A \"thread_info\" request to a fresh module samples\n"
    "the process for 2 s before it is answered.\n\n";

}  // namespace

// As with the other subcommands, opts is held by reference and must live until parsing is over.
void AddSend(CLI::App& app, Options& opts) {
  CLI::App* pSend = app.add_subcommand("send", "send one message to the module, show its answer");
  pSend->footer(std::string(kSendFooter) + kExitStatus);
  pSend->callback([&opts] { opts.eCommand = Command::Send; });
  AddModuleOption(*pSend, opts);
  // The help shows the value opts.strType has at this moment, so its default must be set before
  // this call.
  pSend->add_option("--type", opts.strType, "the message type")
      ->capture_default_str()
      ->type_name("TYPE");
  CLI::Option* pFile = pSend
                           ->add_option("--body-file", opts.strBodyFile,
                                        "send this file's bytes exactly ('-': stdin)")
                           ->type_name("FILE");
  CLI::Option* pBody = pSend->add_option("BODY", opts.strBody, "the body to send");
  // 0 is accepted as a limit; kMaxBodyBytesLimit is the highest.
  AddCount(*pSend, "--max-body-bytes", opts.nMaxBodyBytes, 0, kMaxBodyBytesLimit,
           "the most bytes --body-file may hold");
  // The body comes from one source: giving both is an error. Neither is marked as required here,
  // so a command line with none of them passes these checks.
  pFile->excludes(pBody);
  pBody->excludes(pFile);
}

}  // namespace swhost

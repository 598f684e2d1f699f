/*
 * Writes a thread's profile as folded-stack text, with one thread frame built once and put at the
 * head of each line; thread and function names pass through the same cleaning, so none can split a
 * line or a frame.
 */
#include "hotthreads/Folded.h"

namespace hotthreads {

std::string ThreadFrame(const CThreadProfile& profile) {
  CFrame thread;
  thread.strFunction = profile.strName + "/" + std::to_string(profile.nTid);
  return FrameText(thread);
}

std::string FrameText(const CFrame& frame) {
  std::string strText = frame.strFunction;
  for (char& c : strText) {
    if (c == ';' || c == '\n' || c == '\r') c = '_';
  }
  return strText;
}

std::string FoldedLines(const CThreadProfile& profile) {
  const std::string strThread = ThreadFrame(profile);
  std::string strLines;
  // A profile without stacks gives an empty string.
  for (const CStack& stack : profile.lStacks) {
    strLines += strThread;
    if (stack.bTruncated) strLines += ";[truncated]";
    if (stack.bBroken) strLines += ";[incomplete]";
    for (const CFrame& frame : stack.lFrames) {
      strLines += ';';
      strLines += FrameText(frame);
    }
    strLines += ' ';
    strLines += std::to_string(stack.nCount);
    strLines += '\n';
  }
  return strLines;
}

}  // namespace hotthreads

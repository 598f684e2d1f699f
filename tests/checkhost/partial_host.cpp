// A host whose utility library lacks the throttle and the monitor: what
// check-host is to find missing.
#include "host/QelUtil.h"

int main() {
  qel::CToolUtil::msleep(0);
  return 0;
}

#include <string>
#include <thread>

#include "short_lived_child.h"
#include "windows_helpers.h"

namespace test_support {

// The sleeper helper, whose handle a thread closes as soon as it has ended: while any handle on
// an ended process is open, Windows keeps its id.
struct ShortLivedChild::Collector {
  explicit Collector(std::chrono::milliseconds life)
      : process(L"sleeper.exe", {std::to_wstring(life.count())}) {}
  HelperProcess process;
  std::thread closer;
};

ShortLivedChild::ShortLivedChild(std::chrono::milliseconds life)
    : collector_(std::make_unique<Collector>(life)) {
  pid_ = collector_->process.pid();
  collector_->closer =
      std::thread([collector = collector_.get()] { collector->process.release(); });
}

ShortLivedChild::~ShortLivedChild() {
  collector_->closer.join();
}

}  // namespace test_support

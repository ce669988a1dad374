// An X server of the test's own (Xvfb on a display number it picks itself,
// so that parallel runs never collide), for tests and benchmarks of the window.
#pragma once

#include <sys/types.h>

#include <string>

namespace qm::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of that size (24-bit); Display() is empty when it could not start.
  explicit Xvfb(int width = 1600, int height = 1000);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace qm::testing

#pragma once
// One operator line, written to its stream in one piece when the object
// goes: the node thread's log lines go to the same standard error, and a
// line written in several pieces could get one of them in its middle (the
// desktop and scripts read "node up" and the status line from this output).
//
//   OperatorLine(err) << "node up — libp2p=" << id;   // "velthorne-agent: node up — libp2p=…\n"
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace agent::console {

inline constexpr std::string_view kOperatorPrefix = "velthorne-agent: ";

class OperatorLine {
 public:
  explicit OperatorLine(std::ostream& out, std::string_view prefix = kOperatorPrefix) : out_(out) { buf_ << prefix; }
  OperatorLine(const OperatorLine&) = delete;
  OperatorLine& operator=(const OperatorLine&) = delete;
  ~OperatorLine() {
    buf_ << '\n';
    const std::string line = std::move(buf_).str();
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
  }
  template <typename T>
  OperatorLine& operator<<(const T& v) {
    buf_ << v;
    return *this;
  }

 private:
  std::ostream& out_;
  std::ostringstream buf_;
};

}  // namespace agent::console

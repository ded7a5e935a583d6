// Shared by the fuzz targets of the command-line parsers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

// Silences the parser's usage and error texts for one call, keeping libFuzzer's own reports
// (written outside the call) on standard error.
class Quiet {
 public:
  Quiet() {
    null_ = open("/dev/null", O_WRONLY);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(null_, STDOUT_FILENO);
    dup2(null_, STDERR_FILENO);
  }
  ~Quiet() {
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    close(null_);
  }

 private:
  int null_, saved_out_, saved_err_;
};

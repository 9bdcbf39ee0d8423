// multiWriter: writes each line to every output in order, also after one of
// them failed. The answer is the full length when all succeeded, otherwise 0
// and the failures joined by line breaks (an output that wrote fewer bytes
// than given without an error counts as "short write").
//
// Holds no lock of its own: the console handler calls it under the text
// formatter's lock, or (DUMP text) from the logging thread directly; the
// outputs must tolerate concurrent writes (file descriptors do).
#pragma once

#include <memory>
#include <vector>

#include "tressle/handler.h"

namespace tressle {

class multiWriter final : public Writer {
 public:
  explicit multiWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Joins the texts of the non-empty errors by line breaks; empty when none.
corvane::Error joinErrors(const std::vector<corvane::Error>& errs);

}  // namespace tressle

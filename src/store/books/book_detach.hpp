// What the job side needs of the book store: whether a book lists a job (the
// expiry sweep spares such jobs), and, when a job is deleted, every book that
// lists it forgets it. books::BookStore implements it; a test can stand in for it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace books {

class JobDetacher {
 public:
  virtual ~JobDetacher() = default;
  // Removes every occurrence of the job id from every book, one book after
  // another; stops at the first failure, whose message is the book store's
  // text (books already rewritten stay so). Succeeds also when no book lists
  // the job.
  virtual kelsa::Status detach_everywhere(std::string_view job_id) = 0;
  // True when some book lists the job, or a damaged book set aside may.
  virtual bool lists_job(std::string_view job_id) const = 0;
};

}  // namespace books

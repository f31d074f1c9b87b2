// What deleting a job needs of the book store: every book that lists the job
// forgets it. books::BookStore implements it; a test can stand in for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace books {

class JobDetacher {
 public:
  virtual ~JobDetacher() = default;
  // Removes every occurrence of the job id from every book, one book after
  // another; stops at the first failure and answers its text (books already
  // rewritten stay so). None on success, also when no book lists the job.
  virtual std::optional<std::string> detach_everywhere(std::string_view job_id) = 0;
};

}  // namespace books

// A job record's totals made from its pages, as the store keeps them when a
// page's result comes in: for the records that tests and benchmarks build
// whole, pages and all, before they hand them to the store.
#pragma once

#include <algorithm>
#include <cstdint>

#include "store/jobs/jobs.hpp"

namespace testing_support {

// donePages = pages in state done; text = jobs::job_text(pages).
inline void refresh_totals(jobs::JobRecord& record) {
  record.done_pages = static_cast<uint32_t>(std::count_if(
      record.pages.begin(), record.pages.end(), [](const auto& p) { return p.state == jobs::JobState::Done; }));
  record.text = jobs::job_text(record.pages);
}

}  // namespace testing_support

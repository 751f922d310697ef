// Test support: while a NewThreadsRefused lives, the system refuses every new
// thread of the process. The default stack size is set beyond any address
// space, so pthread_create (std::thread included) fails with EAGAIN when it
// allocates the stack, as it does under a thread limit, which root does not
// feel. The default in force before is restored on destruction.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace tervane::testing {

class NewThreadsRefused {
 public:
  NewThreadsRefused() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    EXPECT_EQ(pthread_attr_init(&huge_), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&huge_, std::size_t{1} << 62), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge_), 0);
  }
  ~NewThreadsRefused() {
    EXPECT_EQ(pthread_setattr_default_np(&saved_), 0);
    pthread_attr_destroy(&huge_);
    pthread_attr_destroy(&saved_);
  }
  NewThreadsRefused(const NewThreadsRefused&) = delete;
  NewThreadsRefused& operator=(const NewThreadsRefused&) = delete;

 private:
  pthread_attr_t saved_{}, huge_{};
};

}  // namespace tervane::testing

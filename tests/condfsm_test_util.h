/*
 * condfsm_test_util.h: bounded waiting for a condition in the tests of conditions, queues and
 * state machines.
 */
#ifndef CONDFSM_TEST_UTIL_H
#define CONDFSM_TEST_UTIL_H

#include <chrono>
#include <thread>

/* Polls pred until it holds (true) or the limit has passed (false). */
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#endif /* CONDFSM_TEST_UTIL_H */

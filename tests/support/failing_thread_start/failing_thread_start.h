// Thread starts refused on demand, for tests of what the agent does when it cannot start a worker. Its
// pthread_create answers EAGAIN, as the C library does at a thread or memory limit, instead of starting a thread:
//   - while the file named by the environment variable FAILING_THREAD_START_FLAG exists: for a child process
//     that preloads the library failing_thread_start (LD_PRELOAD), driven by a test that creates and removes
//     the file;
//   - once the allowance given to RefuseThreadStartsAfter is spent, until AllowThreadStarts: in a test program
//     that links failing_thread_start_linked (a program's own pthread_create comes before the C library's).
// Otherwise it hands the call on to the next pthread_create (the sanitizer's, else the C library's).
#pragma once

namespace testsupport {

inline constexpr const char* kThreadStartFlagVariable = "FAILING_THREAD_START_FLAG";

// Lets the next `allowed` thread starts of this process through and refuses every later one.
void RefuseThreadStartsAfter(int allowed);
// Lets every thread start through again.
void AllowThreadStarts();

}  // namespace testsupport

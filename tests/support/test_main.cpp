// SPDX-License-Identifier: LicenseRef-Proprietary
// Test runner: the cache is one instance per process, so every test case
// runs in a process of its own. The parent lists the cases and forks a child
// per case (a few at a time); each child initialises GStreamer, registers
// the plugin statically and runs exactly one case. A child that does not
// finish within the time-out is killed and counts as failed.
//
// With a --gtest_filter (or CACHE_TEST_IN_PROCESS=1) the selected cases run
// in this process instead, which is handy under a debugger.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cache_test.h"
#include "gstcachememory-private.h"
#include "gstcacheplugin.h"

namespace {

int
run_in_process ()
{
  cachetest::LogCapture::get ().install ();
  gst_init (NULL, NULL);
  if (g_getenv ("GST_DEBUG") == NULL)
    gst_debug_remove_log_function (gst_debug_log_default);
  cachetest::LogCapture::get ().install_gst ();
  gst_debug_set_active (TRUE);
  if (g_getenv ("GST_DEBUG") == NULL)
    cachetest::set_cache_debug_level (GST_LEVEL_WARNING);
  gst_plugin_cache_register ();
  const int failed = RUN_ALL_TESTS ();
  // The allocator's worker may still be preparing slots (and logging) for
  // the last test's writer; the log capture ends with the process.
  gst_cache_memory_wait_prepared ();
  return failed;
}

struct Child
{
  std::string name;
  pid_t pid;
  std::string log_path;
  std::chrono::steady_clock::time_point started;
};

std::string
read_file (const std::string &path)
{
  std::string out;
  FILE *f = fopen (path.c_str (), "r");
  if (!f)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread (buf, 1, sizeof buf, f)) > 0)
    out.append (buf, n);
  fclose (f);
  return out;
}

int
env_int (const char *name, int fallback)
{
  const char *v = g_getenv (name);
  return v ? atoi (v) : fallback;
}

} // namespace

int
main (int argc, char **argv)
{
  testing::InitGoogleTest (&argc, argv);

  bool in_process = g_getenv ("CACHE_TEST_IN_PROCESS") != NULL ||
      GTEST_FLAG_GET (filter) != "*" || GTEST_FLAG_GET (list_tests) ||
      !GTEST_FLAG_GET (internal_run_death_test).empty ();
  if (in_process)
    return run_in_process ();

  std::vector<std::string> names;
  auto *unit = testing::UnitTest::GetInstance ();
  for (int i = 0; i < unit->total_test_suite_count (); i++) {
    const testing::TestSuite *suite = unit->GetTestSuite (i);
    for (int j = 0; j < suite->total_test_count (); j++) {
      std::string name = std::string (suite->name ()) + "." +
          suite->GetTestInfo (j)->name ();
      if (name.find ("DISABLED_") == std::string::npos)
        names.push_back (name);
    }
  }

  // Half the cores, between 2 and 4: the cases mostly wait on each other's
  // threads, and meson runs several binaries side by side.
  const int cores = (int) sysconf (_SC_NPROCESSORS_ONLN);
  const int jobs = std::max (1,
      env_int ("CACHE_TEST_JOBS", std::min (4, std::max (2, cores / 2))));
  const int timeout_s = env_int ("CACHE_TEST_TIMEOUT", 120);
  const bool verbose = g_getenv ("CACHE_TEST_VERBOSE") != NULL;
  const char *tmpdir = g_get_tmp_dir ();

  size_t next = 0;
  int passed = 0, failed = 0;
  std::vector<Child> running;
  std::vector<std::string> failures;

  while (next < names.size () || !running.empty ()) {
    while (next < names.size () && (int) running.size () < jobs) {
      std::string log_path = std::string (tmpdir) + "/cachetest-XXXXXX";
      std::vector<char> tmpl (log_path.begin (), log_path.end ());
      tmpl.push_back ('\0');
      int fd = mkstemp (tmpl.data ());
      if (fd < 0) {
        perror ("mkstemp");
        return 2;
      }
      log_path = tmpl.data ();
      fflush (stdout);
      fflush (stderr);
      pid_t pid = fork ();
      if (pid == 0) {
        dup2 (fd, STDOUT_FILENO);
        dup2 (fd, STDERR_FILENO);
        close (fd);
        GTEST_FLAG_SET (filter, names[next]);
        int rc = run_in_process ();
        fflush (stdout);
        exit (rc);
      }
      close (fd);
      running.push_back ({ names[next], pid, log_path,
          std::chrono::steady_clock::now () });
      next++;
    }

    bool reaped = false;
    for (auto it = running.begin (); it != running.end ();) {
      int status = 0;
      pid_t r = waitpid (it->pid, &status, WNOHANG);
      auto elapsed = std::chrono::steady_clock::now () - it->started;
      bool timed_out = r == 0 && elapsed > std::chrono::seconds (timeout_s);
      if (timed_out) {
        kill (it->pid, SIGKILL);
        waitpid (it->pid, &status, 0);
      }
      if (r == 0 && !timed_out) {
        ++it;
        continue;
      }
      reaped = true;
      long ms =
          (long) std::chrono::duration_cast<std::chrono::milliseconds> (elapsed)
              .count ();
      bool ok = !timed_out && WIFEXITED (status) && WEXITSTATUS (status) == 0;
      std::string output = read_file (it->log_path);
      unlink (it->log_path.c_str ());
      if (ok) {
        passed++;
        printf ("[  PASSED  ] %s (%ld ms)\n", it->name.c_str (), ms);
        if (verbose)
          fputs (output.c_str (), stdout);
      } else {
        failed++;
        failures.push_back (it->name);
        printf ("[  FAILED  ] %s (%ld ms)%s\n", it->name.c_str (), ms,
            timed_out ? " timed out"
                      : (WIFSIGNALED (status) ? " killed by a signal" : ""));
        printf ("----- output of %s -----\n%s----- end of %s -----\n",
            it->name.c_str (), output.c_str (), it->name.c_str ());
      }
      fflush (stdout);
      it = running.erase (it);
    }
    if (!reaped)
      std::this_thread::sleep_for (std::chrono::milliseconds (5));
  }

  for (auto &f : failures)
    printf ("failed: %s\n", f.c_str ());
  printf ("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

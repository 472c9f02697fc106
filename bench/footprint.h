// SPDX-License-Identifier: LicenseRef-Proprietary
// What the process costs in memory, as the kernel tells it: resident and
// virtual size, page tables, mappings, and the disk or memory that the
// store's (unnamed) backing files take.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchfootprint {

struct Footprint
{
  long vm_size_kb = 0; // address space
  long vm_pte_kb = 0;  // page tables (unswappable, not in RSS)
  long rss_kb = 0;
  long maps = 0;            // lines of /proc/self/maps
  long long file_bytes = 0; // allocated bytes of unnamed files open

  static Footprint take ()
  {
    Footprint f;
    FILE *status = fopen ("/proc/self/status", "r");
    if (status) {
      char line[256];
      while (fgets (line, sizeof line, status)) {
        long v;
        if (sscanf (line, "VmSize: %ld", &v) == 1)
          f.vm_size_kb = v;
        else if (sscanf (line, "VmPTE: %ld", &v) == 1)
          f.vm_pte_kb = v;
        else if (sscanf (line, "VmRSS: %ld", &v) == 1)
          f.rss_kb = v;
      }
      fclose (status);
    }
    FILE *maps = fopen ("/proc/self/maps", "r");
    if (maps) {
      int c;
      while ((c = fgetc (maps)) != EOF)
        if (c == '\n')
          f.maps++;
      fclose (maps);
    }
    // The backing files have no name: regular files without links.
    DIR *d = opendir ("/proc/self/fd");
    if (d) {
      while (struct dirent *e = readdir (d)) {
        if (e->d_name[0] == '.')
          continue;
        struct stat st;
        if (fstat (atoi (e->d_name), &st) == 0 && S_ISREG (st.st_mode) &&
            st.st_nlink == 0)
          f.file_bytes += (long long) st.st_blocks * 512;
      }
      closedir (d);
    }
    return f;
  }
};

} // namespace benchfootprint

/* Times whole commands the way the backup client starts them: spawned,
 * waited for, output to /dev/null.  Each command's runs alternate with the
 * others' run by run, in an order that turns from run to run, so a change in
 * the machine's load falls on every command alike.
 *
 *   spawn_timer <rounds> <runs> <command> [args] [-- <command> [args]]...
 *
 * For each round and command, prints one line:
 *   <round> <command index> <wall us> <cpu us> <page faults>
 * each the median of the round's runs.  Wall runs from just before the spawn
 * to the return of the wait; cpu is the processor time of the command and of
 * the children it waited for, from the same wait; page faults likewise.
 * A run the command ends with a signal stops the timer with exit 2; the
 * command's own exit code is not judged.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 8 };

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, compare);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static double micros(const struct timeval* t) {
  return (double)t->tv_sec * 1e6 + (double)t->tv_usec;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <rounds> <runs> <command> [-- <command>]...\n",
            argv[0]);
    return 2;
  }
  const int rounds = atoi(argv[1]), runs = atoi(argv[2]);
  if (rounds < 1 || runs < 1) return 2;
  char** commands[kMaxCommands];
  int count = 0;
  commands[count++] = argv + 3;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    if (count == kMaxCommands || i + 1 == argc) return 2;
    argv[i] = NULL;
    commands[count++] = argv + i + 1;
  }

  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  double* wall = malloc(sizeof(double) * (size_t)(runs * count));
  double* cpu = malloc(sizeof(double) * (size_t)(runs * count));
  double* faults = malloc(sizeof(double) * (size_t)(runs * count));
  if (!wall || !cpu || !faults) return 2;

  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < runs; ++i) {
      for (int j = 0; j < count; ++j) {
        const int k = (i + j) % count;
        struct timespec start, end;
        struct rusage usage;
        pid_t pid;
        int status;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (posix_spawn(&pid, commands[k][0], &quiet, NULL, commands[k],
                        environ) != 0) {
          fprintf(stderr, "can't start %s\n", commands[k][0]);
          return 2;
        }
        if (wait4(pid, &status, 0, &usage) != pid || WIFSIGNALED(status)) {
          fprintf(stderr, "%s did not end normally\n", commands[k][0]);
          return 2;
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        const int at = k * runs + i;
        wall[at] = (double)(end.tv_sec - start.tv_sec) * 1e6 +
                   (double)(end.tv_nsec - start.tv_nsec) / 1e3;
        cpu[at] = micros(&usage.ru_utime) + micros(&usage.ru_stime);
        faults[at] = (double)(usage.ru_minflt + usage.ru_majflt);
      }
    }
    for (int k = 0; k < count; ++k)
      printf("%d %d %.1f %.1f %.0f\n", r, k, median(wall + k * runs, runs),
             median(cpu + k * runs, runs), median(faults + k * runs, runs));
    fflush(stdout);
  }
  return 0;
}

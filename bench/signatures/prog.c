/*
 * Fills an array with pseudo-random values below 1000, sorts it, then formats the smallest value,
 * the square root of the largest and a fixed epoch time into one printed line.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <math.h>
#include <time.h>
static int cmp(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }
int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 100;
  int* v = malloc(n * sizeof *v);
  for (int i = 0; i < n; ++i) v[i] = rand() % 1000;
  qsort(v, n, sizeof *v, cmp);
  char buf[256];
  snprintf(buf, sizeof buf, "%d %f %s", v[0], sqrt((double)v[n-1]), ctime(&(time_t){0}));
  printf("%s %zu\n", buf, strlen(buf));
  FILE* f = fopen("/dev/null", "w"); fprintf(f, "%s", strstr(buf, " ")); fclose(f);
  free(v);
  return 0;
}

/* A small C program for the truth-by-construction benchmark: switch
 * statements dense enough for jump tables, function pointers, qsort, stdio
 * and string handling, so that the static link pulls in a good share of the
 * C library. */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*op_fn)(int, int);

static int op_add(int a, int b) { return a + b; }
static int op_sub(int a, int b) { return a - b; }
static int op_mul(int a, int b) { return a * b; }
/* A zero divisor yields 0, as in op_mod, since C leaves division by zero undefined. */
static int op_div(int a, int b) { return b ? a / b : 0; }
static int op_mod(int a, int b) { return b ? a % b : 0; }

/* main picks an entry with s % 5, so the number of entries and that 5 must change together. */
static op_fn const table[] = {op_add, op_sub, op_mul, op_div, op_mod};

__attribute__((noinline)) static const char *classify(int c) {
    switch (c) {
    case 0: return "zero";
    case 1: return "one";
    case 2: return "two";
    case 3: return "three";
    case 4: return "four";
    case 5: return "five";
    case 6: return "six";
    case 7: return "seven";
    case 8: return "eight";
    case 9: return "nine";
    case 10: return "ten";
    case 11: return "eleven";
    default: return "many";
    }
}

/* Sums letter weights without regard to case; other characters add 0. "jazz" gives 4 + 1 + 5 + 5 =
   15, so as the first sorted word it selects op_add(15, 1) = 16, and 16 % 13 = 3 prints "three". */
__attribute__((noinline)) static int score(const char *word) {
    int s = 0;
    for (const char *p = word; *p; ++p) {
        switch (tolower((unsigned char)*p)) {
        case 'a': case 'e': case 'i': case 'o': case 'u': s += 1; break;
        case 'k': case 'q': case 'x': case 'z': s += 5; break;
        case 'j': s += 4; break;
        case 'b': case 'c': s += 3; break;
        case 'w': case 'y': s += 2; break;
        default: s += 0; break;
        }
    }
    return s;
}

/* qsort passes pointers to the array's elements, which are themselves char pointers, hence the
   extra dereference. */
static int compare(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

int main(int argc, char **argv) {
    char *words[64];
    int n = 0;
    /* Arguments past the 64th are ignored; each copy is freed after its line is printed. */
    for (int i = 1; i < argc && n < 64; ++i) words[n++] = strdup(argv[i]);
    qsort(words, (size_t)n, sizeof words[0], compare);
    double total = 0;
    for (int i = 0; i < n; ++i) {
        int s = score(words[i]);
        int r = table[s % 5](s, i + 1);
        /* op_sub can go negative: score 1 at i = 2 gives 1 - 3 = -2. sqrt needs the magnitude,
           while classify gets the negative remainder and answers "many". */
        total += sqrt((double)(r < 0 ? -r : r));
        printf("%-12s %5d %s %g\n", words[i], s, classify(r % 13), total);
        free(words[i]);
    }
    char buf[64];
    time_t now = time(NULL);
    strftime(buf, sizeof buf, "%Y-%m-%d", gmtime(&now));
    /* The date goes to stderr, so stdout does not vary from day to day. */
    fprintf(stderr, "%s %.3f\n", buf, total);
    return 0;
}

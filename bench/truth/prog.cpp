// A small C++ program for the truth-by-construction benchmark: virtual
// functions, exceptions, a switch with a jump table, iostreams, regex and
// the standard containers, so that the static link pulls in a good share
// of the C++ library.
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Shape {
    // main owns the shapes through unique_ptr<Shape>, so deleting them through the base needs a
    // virtual destructor.
    virtual ~Shape() = default;
    virtual double area() const = 0;
    virtual std::string name() const = 0;
};

struct Square : Shape {
    double side;
    explicit Square(double s) : side(s) {}
    double area() const override { return side * side; }
    std::string name() const override { return "square"; }
};

struct Circle : Shape {
    double r;
    explicit Circle(double v) : r(v) {}
    double area() const override { return 3.14159265 * r * r; }
    std::string name() const override { return "circle"; }
};

struct Strip : Shape {
    double w, h;
    Strip(double a, double b) : w(a), h(b) {}
    double area() const override { return w * h; }
    std::string name() const override { return "strip"; }
};

// Letters after 'l' weigh 0, so a word made only of them sums to 0 and becomes a square of side 0.
__attribute__((noinline)) int weight(char c) {
    switch (c) {
    case 'a': return 3; case 'b': return 9; case 'c': return 1;
    case 'd': return 7; case 'e': return 2; case 'f': return 8;
    case 'g': return 4; case 'h': return 6; case 'i': return 5;
    case 'j': return 11; case 'k': return 13; case 'l': return 12;
    default: return 0;
    }
}

// The weight sum chooses the shape by its remainder modulo 3 and also sets its size. "ab" sums to
// 3 + 9 = 12, remainder 0, a square of side 12; "e" sums to 2, a strip 2 wide and 1 high, the
// height being the word's length.
std::unique_ptr<Shape> make(const std::string &word) {
    if (word.empty()) throw std::invalid_argument("empty word");
    int w = 0;
    for (char c : word) w += weight(c);
    switch (w % 3) {
    case 0: return std::make_unique<Square>(w);
    case 1: return std::make_unique<Circle>(w);
    default: return std::make_unique<Strip>(w, word.size());
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::unique_ptr<Shape>> shapes;
    std::map<std::string, double> totals;
    // regex_match must cover the whole argument: "ab12" passes and only "ab" reaches make, while
    // "Ab" or "12" is rejected.
    const std::regex word_re("([a-z]+)([0-9]*)");
    for (int i = 1; i < argc; ++i) {
        std::smatch m;
        std::string arg = argv[i];
        // The try sits inside the loop so that a rejected argument is reported and the following
        // ones are still handled.
        try {
            if (!std::regex_match(arg, m, word_re)) throw std::runtime_error("not a word: " + arg);
            shapes.push_back(make(m[1].str()));
        } catch (const std::exception &e) {
            std::cerr << "skipped: " << e.what() << '\n';
        }
    }
    // A name's first use starts its total at 0, and the map later yields the names in alphabetical
    // order, whatever the argument order.
    for (const auto &s : shapes) totals[s->name()] += s->area();
    std::ostringstream out;
    for (const auto &[name, area] : totals) out << name << ' ' << area << '\n';
    std::cout << out.str();
    return 0;
}

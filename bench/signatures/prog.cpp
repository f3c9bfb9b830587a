/*
 * Counts how often each argument, program name included, occurs, then prints the characters of the
 * name=count lines in sorted order and throws and catches one exception.
 */
#include <iostream>
#include <map>
#include <string>
#include <vector>
#include <sstream>
#include <algorithm>
int main(int argc, char** argv) {
  std::map<std::string, int> m;
  std::vector<std::string> args(argv, argv + argc);
  for (auto& a : args) m[a]++;
  std::ostringstream os;
  for (const auto& kv : m) os << kv.first << "=" << kv.second << "\n";
  std::string s = os.str();
  std::sort(s.begin(), s.end());
  std::cout << s << std::endl;
  try { throw std::runtime_error("x"); } catch (const std::exception& e) { std::cerr << e.what(); }
  return 0;
}

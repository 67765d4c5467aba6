#pragma once

#include <string>
#include <string_view>
#include <vector>

// Checks of electronic invoices for tests: the real EN 16931 validator, and the German
// profile's own rules, which that validator does not know.
namespace testsupport {

struct Validation {
  int status = -1;     // 0 valid, 1 invalid, 2 a tool missing; -1 the validator was not run
  std::string output;  // the failed rules, one "ID: text" a line
};

// Runs validate-cii of the validators folder beside the repository on the document.
Validation ValidateCii(std::string_view xml);

// The German rules (BR-DE-*) that the document breaks, each as "BR-DE-n: what is wrong".
std::vector<std::string> GermanRuleFailures(std::string_view xml);

}  // namespace testsupport

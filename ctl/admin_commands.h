// The commands of registryctl that ask the registry what it holds: `list`, `status NAME`,
// `rules`, `explain USER NAME` and `usage [USER]`. Each asks in one request (whose answer may
// come in parts), under kRegistryTimeout, on a connection of its own (client/registry_admin.h),
// and writes its view (owner_view.h, rule_view.h, usage_view.h) as text or JSON.
#pragma once

#include "ctl_run.h"

namespace vantle::ctl {

// The checks of the commands' words, made before the registry is asked; each says what is
// wrong when they are not right.
bool checkListWords(int wordCount, char** words);
bool checkStatusWords(int wordCount, char** words);
bool checkRulesWords(int wordCount, char** words);
bool checkExplainWords(int wordCount, char** words);
bool checkUsageWords(int wordCount, char** words);

// The runs: kStatusOk, kStatusError for a name not registered or a user not known,
// kStatusNoRegistry when the registry could not be reached or failed.
int listCommand(int wordCount, char** words, const CtlRun& run);
int statusCommand(int wordCount, char** words, const CtlRun& run);
int rulesCommand(int wordCount, char** words, const CtlRun& run);
int explainCommand(int wordCount, char** words, const CtlRun& run);
int usageCommand(int wordCount, char** words, const CtlRun& run);

// Whether run is one of these, which need no service manager: their own connection is the
// only one they make, so that `usage` counts no other of this program's.
bool asksOnItsOwnConnection(int (*run)(int, char**, const CtlRun&));

}  // namespace vantle::ctl

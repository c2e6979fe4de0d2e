// What the OEM wizard may touch of the main window, and nothing more: the
// drive list (entries and selection), the revision labels, the update
// button's state, the update and close commands, the progress bar and the
// updatedOnce flag. The main window implements it; tests give a fake.
#pragma once

#include <string>
#include <vector>

namespace zeffra::wizard {

struct Progress {
  int min = 0;
  int max = 100;
  int step = 1;
  int position = 0;
};

class WizardHost {
 public:
  virtual ~WizardHost() = default;

  virtual std::string caption() const = 0;
  // The main window's drive list and its selected position (-1: none).
  virtual std::vector<std::string> entries() const = 0;
  virtual int selection() const = 0;
  // Selects `index` in the main window's list and runs its selection
  // handler, which refreshes the revision labels and the update button.
  virtual void select(int index) = 0;
  // The texts of the main window's lblOldFW and lblNewFW.
  virtual std::string oldRevision() const = 0;
  virtual std::string newRevision() const = 0;
  // Whether the main window's update button is enabled.
  virtual bool updateEnabled() const = 0;
  // The main window's update command (returns while its workers run) and
  // its close command (the program ends).
  virtual void startUpdate() = 0;
  virtual void close() = 0;
  virtual Progress progress() const = 0;
  // Set by the main window's result handler after a successful update.
  virtual bool updatedOnce() const = 0;
};

}  // namespace zeffra::wizard

// What the self-check modes share. The preview app model they render: its main queue is the Qt
// event loop of the main thread, and its shutdown, with nothing to close in the background, stays
// on this thread; releasing it shuts the model down and waits until that has finished. And their
// timed wait, the only time queued main-thread work (view updates, handlers) runs.
#pragma once

#include <memory>

#include "App/MacAppModel.hpp"
#include "UI/QtMainQueue.hpp"

class SelfCheckModel {
public:
    SelfCheckModel(); // needs the QApplication
    ~SelfCheckModel();
    SelfCheckModel(const SelfCheckModel&) = delete;
    SelfCheckModel& operator=(const SelfCheckModel&) = delete;

    MacAppModel& operator*() const { return *model_; }
    MacAppModel* operator->() const { return model_.get(); }

private:
    QtMainQueue mainQueue_;
    std::shared_ptr<MacAppModel> model_;
};

// Runs the main thread's event loop for ms milliseconds.
void runMainLoopFor(int ms);

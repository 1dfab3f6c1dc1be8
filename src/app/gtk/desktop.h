// The desktop seam on GTK and GIO: the open dialog, revealing and opening files through the
// file manager and the desktop's handlers, and the files dropped on the window.
#pragma once

#include "app/desktop.h"
#include "app/gtk/drops.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace korvello::app::gtk {

// pick_files may be called from a worker thread; everything else runs on the main thread.
class GtkDesktop : public Desktop {
  public:
    void set_window(GtkWindow* window) { window_ = window; }
    Drops& drops() { return drops_; }

    // Wakes every worker waiting for a dialog; no new dialog opens afterwards.
    void shut_down();

    std::vector<std::filesystem::path> pick_files() override;
    std::filesystem::path downloads_dir() override;
    void reveal(std::filesystem::path const& file) override;
    void open(std::filesystem::path const& file) override;
    std::vector<std::filesystem::path> take_dropped() override { return drops_.take(); }

  private:
    struct PickRequest {
        bool done = false;
        std::vector<std::filesystem::path> files;
    };

    GtkWidget* new_dialog();
    std::vector<std::filesystem::path> run_dialog();
    void open_dialog(std::shared_ptr<PickRequest> const& request);
    void cancel(PickRequest& request) noexcept;
    // The next dialog opens where the last pick was made.
    void remember(std::vector<std::filesystem::path> const& files);
    void finish(PickRequest& request, std::vector<std::filesystem::path> files);

    GtkWindow* window_ = nullptr;
    std::filesystem::path last_folder_;  // main thread only
    Drops drops_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
};

}  // namespace korvello::app::gtk

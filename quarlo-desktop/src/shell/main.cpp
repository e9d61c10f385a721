// quarlo-desktop: the tray application with one web page.
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/startup.h"
#include "quarlo-desktop/src/shell/app.h"
#include "quarlo-desktop/src/shell/secret_service_store.h"

int main(int argc, char** argv) {
  quarlo::desktop::prepare_process();
  // The core's log lines in this process go to daemon.log, not to standard
  // streams nobody reads.
  quarlo::desktop::send_core_log_to_daemon_log(quarlo::desktop::desktop_context());
  // The cloud sign-in's token lives in the Secret Service.
  quarlo::desktop::set_cloud_token_store(quarlo::desktop::make_secret_service_store());
  quarlo::desktop::run_app(argc, argv);
}

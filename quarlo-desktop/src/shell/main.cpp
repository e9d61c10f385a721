// quarlo-desktop: the tray application with one web page.
#include "quarlo-desktop/src/lib/startup.h"
#include "quarlo-desktop/src/shell/app.h"

int main(int argc, char** argv) {
  quarlo::desktop::prepare_process();
  quarlo::desktop::run_app(argc, argv);
}

// vorn: walks a media tree and reports what it finds.
#include "main/app.h"

#include "scanner/scanner.h"

int main(int argc, char** argv) {
  vorn::scanner::SuperviseWalks();
  return vorn::scanner::Finish(vorn::app::Main(argc, argv));
}

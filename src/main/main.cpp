// vorn: walks a media tree and reports what it finds.
#include "main/app.h"

#include "scanner/apart.h"

int main(int argc, char** argv) {
  vorn::scanner::SuperviseWalks();
  return vorn::scanner::Conclude(vorn::app::Main(argc, argv));
}

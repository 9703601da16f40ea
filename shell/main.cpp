// The desktop shell's entry point.
#include "shell/start.hpp"

int main(int argc, char** argv) {
  auto& os = kavelin::systemPlatform();
  kavelin::Shell sh(os);
  return kavelin::shellMain(sh, os.arguments(argc, argv), kavelin::systemActions());
}

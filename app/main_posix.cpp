#include "app/startup.h"
// placeholder: replaced by the real entry point
int main() { return mirel::runHelper(false, [] {}); }

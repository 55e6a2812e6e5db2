// The one instance: built during static initialisation, so the filter covers every run.
#include "crash/ExceptionHandler.h"

CExceptionHandler g_exceptionHandler;

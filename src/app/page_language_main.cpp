// Prints the page's language, direction and catalogue for the environment's locale as one
// JSON object, {lang, dir, catalogue}, as the window hands them to the page.
#include "app/l10n.h"
#include "app/startup.h"
#include "page/page.h"

#include <iostream>

int main()
{
    using namespace korvello::app;
    start_translations(locale_dir(running_program()));
    auto const page = page_language(nlohmann::json::parse(korvello::page::MESSAGES));
    std::cout << nlohmann::json{{"lang", page.lang},
                                {"dir", page.dir},
                                {"catalogue", page.catalogue}}
                     .dump()
              << '\n';
    return 0;
}

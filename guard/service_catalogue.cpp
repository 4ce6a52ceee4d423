#include "guard/service_catalogue.h"

namespace vorn {

const std::array<service_option, 5>& service_catalogue() {
    static const std::array<service_option, 5> rows{{
        {1, "Apache", "ps aux | grep 'apache2' | grep -v 'grep' | wc -l",
         "sudo systemctl restart apache2", "apache2", "LC_ALL=C systemctl is-active apache2"},
        {2, "Nginx", "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l",
         "sudo systemctl restart nginx", "nginx", "LC_ALL=C systemctl is-active nginx"},
        {3, "MySQL", "ps aux | grep 'mysql' | grep -v 'grep' | wc -l",
         "sudo systemctl restart mysql", "mysql", "LC_ALL=C systemctl is-active mysql"},
        {4, "Apache", "ps aux | grep 'httpd' | grep -v 'grep' | wc -l",
         "sudo systemctl restart httpd", "httpd", "LC_ALL=C systemctl is-active httpd"},
        {5, "MySQL", "ps aux | grep 'mysqld' | grep -v 'grep' | wc -l",
         "sudo systemctl restart mysqld", "mysqld", "LC_ALL=C systemctl is-active mysqld"},
    }};
    return rows;
}

const service_option* service_by_choice(std::int32_t choice) {
    for (const service_option& row : service_catalogue()) {
        if (row.choice == choice) return &row;
    }
    return nullptr;
}

}  // namespace vorn

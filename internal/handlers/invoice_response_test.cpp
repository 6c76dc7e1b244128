#include "internal/handlers/invoice_response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/codec/json.h"

namespace brivantelo::handlers {
namespace {

TEST(InvoiceResponseTest, DatesOnlyAndNoBookkeeping) {
  domain::Invoice invoice;
  invoice.Revision = 3;
  invoice.NeedsPDF = true;
  invoice.OriginalPDF = domain::BackupAsset{.Filename = "x.pdf", .Data = "%PDF"};
  invoice.CreationKey = "budget:65f0c0ffee0000000000000e";
  invoice.ScheduledFor = "2025-03-01";
  invoice.PDFStatus = "ok";
  invoice.ID = *base::ObjectID::FromHex("65F0C0FFEE00000000000010");
  invoice.Number = "F-00001";
  invoice.Sequence = 1;
  invoice.Status = "draft";
  // Printed in the offset the time carries: 23:30 at -02:00 is still the 5th.
  invoice.IssueDate = *base::Time::ParseRFC3339("2025-03-05T23:30:00-02:00");
  invoice.CreatedAt = base::Time::FromCivil(2025, 3, 6, 23, 59, 59);
  invoice.UpdatedAt = base::Time::FromCivil(2025, 3, 7, 0, 0, 1);
  invoice.Lines = {{.Description = "Diseño", .Quantity = 1, .UnitPrice = 100000}};

  const nlohmann::json full = nlohmann::json::parse(codec::ToJSON(invoiceToResponse(invoice)));
  EXPECT_EQ(full["id"], "65f0c0ffee00000000000010");
  EXPECT_EQ(full["issueDate"], "2025-03-05");
  EXPECT_EQ(full["dueDate"], "");
  EXPECT_EQ(full["status"], "issued");
  EXPECT_EQ(full["createdAt"], "2025-03-06");
  EXPECT_EQ(full["updatedAt"], "2025-03-07");
  EXPECT_EQ(full["lines"][0]["unitPrice"], 100000);
  for (const char* hidden : {"revision", "needsPDF", "originalPDF", "creationKey", "scheduledFor",
                             "pdfStatus", "pdfFilename"}) {
    SCOPED_TRACE(hidden);
    EXPECT_FALSE(full.contains(hidden));
  }

  invoice.DueDate = base::Time::FromCivil(2025, 4, 5);
  invoice.PDFFilename = "invoice_65f0c0ffee00000000000010.pdf";
  invoice.Status = "paid";
  const nlohmann::json rendered = nlohmann::json::parse(codec::ToJSON(invoiceToResponse(invoice)));
  EXPECT_EQ(rendered["dueDate"], "2025-04-05");
  EXPECT_EQ(rendered["status"], "paid");
  EXPECT_EQ(rendered["pdfFilename"], "invoice_65f0c0ffee00000000000010.pdf");

  EXPECT_EQ(codec::ToJSON(invoicesToResponses({})), "[]");
  EXPECT_EQ(nlohmann::json::parse(codec::ToJSON(invoiceToResponse(domain::Invoice{})))["issueDate"],
            "0001-01-01");
}

}  // namespace
}  // namespace brivantelo::handlers

#include "tests/support/agency/agency_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace brivantelo::testing {

namespace {

constexpr const char* kAnswerNs =
    "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/"
    "tike/"
    "cont/ws/RespuestaSuministro.xsd";
constexpr const char* kRecordNs =
    "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/"
    "tike/"
    "cont/ws/SuministroInformacion.xsd";

std::string_view Name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

const xmlNode* Child(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && Name(c) == name) return c;
  }
  return nullptr;
}

const xmlNode* FirstElement(const xmlNode* parent) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return c;
  }
  return nullptr;
}

std::string Text(const xmlNode* node) {
  if (node == nullptr) return "";
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

// Text as XML character data.
std::string Escape(const std::string& text) {
  xmlChar* encoded = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str()));
  std::string out = encoded ? reinterpret_cast<const char*>(encoded) : "";
  xmlFree(encoded);
  return out;
}

void CollectError(void* user, xmlError* error) {
  auto* first = static_cast<std::string*>(user);
  if (first->empty() && error != nullptr && error->message != nullptr) {
    *first = fmt::format("line {}: {}", error->line, error->message);
    while (!first->empty() && first->back() == '\n') first->pop_back();
  }
}

struct SchemaHolder {
  xmlSchemaPtr schema = nullptr;
  SchemaHolder() {
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(BatchSchemaPath().c_str());
    schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
  }
};

bool WriteAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Http(int status, std::string_view reason, std::string_view type,
                 std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, type, body.size(), body);
}

std::string Fault(std::string_view text) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
      "xmlns:env=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><env:Body><env:Fault><faultcode>env:Client</faultcode><faultstring>{}</"
      "faultstring>"
      "</env:Fault></env:Body></env:Envelope>",
      Escape(std::string(text)));
}

}  // namespace

const std::string& BatchSchemaPath() {
  static const std::string path = BRIVANTELO_SCHEMA_DIR "/SuministroLR.xsd";
  return path;
}

struct AgencyEndpoint::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  SSL_CTX* ssl = nullptr;
  std::thread thread;
  xmlSchemaPtr schema = nullptr;

  mutable std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> refusals;
  std::set<std::string> held;
  size_t duplicates = 0;
  size_t refused_handshakes = 0;
  int fail_count = 0;
  Failure failure = Failure::kCutBeforeStoring;
  std::chrono::seconds wait{60};
  std::chrono::milliseconds answer_delay{0};
  std::vector<Request> requests;
  uint64_t csv = 0;
};

base::Result<std::unique_ptr<AgencyEndpoint>> AgencyEndpoint::Start(Options options) {
  static SchemaHolder schemas;
  // A client that dies mid-answer must not take the test process with it.
  ::signal(SIGPIPE, SIG_IGN);
  if (schemas.schema == nullptr) return base::Fail("cannot load " + BatchSchemaPath());
  std::unique_ptr<AgencyEndpoint> endpoint(new AgencyEndpoint());
  endpoint->state_ = std::make_unique<State>();
  State& s = *endpoint->state_;
  s.schema = schemas.schema;
  s.ssl = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(s.ssl, options.server_pem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.ssl, options.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(s.ssl, options.client_ca_pem.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return base::Fail("the test endpoint cannot load its certificates");
  }
  SSL_CTX_set_verify(s.ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 64) != 0) {
    return base::Fail("the test endpoint cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  endpoint->port_ = ntohs(addr.sin_port);
  if (::pipe2(s.wake, O_CLOEXEC) != 0) return base::Fail("pipe");
  AgencyEndpoint* self = endpoint.get();
  s.thread = std::thread([self] { self->Serve(); });
  return endpoint;
}

AgencyEndpoint::~AgencyEndpoint() {
  if (!state_) return;
  if (state_->thread.joinable()) {
    char b = 1;
    (void)!::write(state_->wake[1], &b, 1);
    state_->thread.join();
  }
  for (int fd : {state_->listen_fd, state_->wake[0], state_->wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(state_->ssl);
}

std::string AgencyEndpoint::url() const {
  return fmt::format("https://127.0.0.1:{}/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP",
                     port_);
}

void AgencyEndpoint::Refuse(const std::string& num_serie, int code, const std::string& text) {
  std::lock_guard lock(state_->mu);
  state_->refusals[num_serie] = {code, text};
}

void AgencyEndpoint::FailNext(int count, Failure failure) {
  std::lock_guard lock(state_->mu);
  state_->fail_count = count;
  state_->failure = failure;
}

void AgencyEndpoint::SetWait(std::chrono::seconds wait) {
  std::lock_guard lock(state_->mu);
  state_->wait = wait;
}

void AgencyEndpoint::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->answer_delay = delay;
}

std::vector<AgencyEndpoint::Request> AgencyEndpoint::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}
size_t AgencyEndpoint::held() const {
  std::lock_guard lock(state_->mu);
  return state_->held.size();
}
size_t AgencyEndpoint::duplicates() const {
  std::lock_guard lock(state_->mu);
  return state_->duplicates;
}
size_t AgencyEndpoint::refused_handshakes() const {
  std::lock_guard lock(state_->mu);
  return state_->refused_handshakes;
}

void AgencyEndpoint::Serve() {
  // One connection at a time is enough: the sender posts one batch at a time.
  for (;;) {
    pollfd fds[2] = {{state_->listen_fd, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(state_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Handle(fd);
    ::close(fd);
  }
}

void AgencyEndpoint::Handle(int fd) {
  SSL* ssl = SSL_new(state_->ssl);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    std::lock_guard lock(state_->mu);
    ++state_->refused_handshakes;
    SSL_free(ssl);
    return;
  }
  Request request;
  request.at = std::chrono::steady_clock::now();
  if (X509* peer = SSL_get1_peer_certificate(ssl); peer != nullptr) {
    char* subject = X509_NAME_oneline(X509_get_subject_name(peer), nullptr, 0);
    request.client_subject = subject;
    OPENSSL_free(subject);
    X509_free(peer);
  }
  // Headers, then a Content-Length body.
  std::string data;
  char buf[65536];
  size_t header_end = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos &&
        (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string headers = data.substr(0, header_end);
      for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = headers.find("content-length:");
      if (at != std::string::npos) length = std::strtoull(headers.c_str() + at + 15, nullptr, 10);
    }
  }
  std::string body = header_end == std::string::npos ? "" : data.substr(header_end + 4);

  bool fail = false;
  Failure failure = Failure::kCutBeforeStoring;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fail_count > 0) {
      --state_->fail_count;
      fail = true;
      failure = state_->failure;
    }
  }
  std::string reply;
  if (fail && failure == Failure::kUnavailable) {
    reply = Http(503, "Service Unavailable", "text/html",
                 "<html><body>Servicio no disponible</body></html>");
  } else if (!(fail && failure == Failure::kCutBeforeStoring)) {
    bool dummy = false;
    std::string answer = Answer(body, request, &dummy);
    if (!request.valid) {
      reply = Http(500, "Internal Server Error", "text/xml; charset=utf-8", answer);
    } else {
      reply = Http(200, "OK", "text/xml; charset=utf-8", answer);
    }
  }
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(request);
    delay = state_->answer_delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (!fail || failure == Failure::kUnavailable) WriteAll(ssl, reply);
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

std::string AgencyEndpoint::Answer(const std::string& body, Request& request, bool*) {
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "request.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    request.error = "not XML";
    return Fault("Codigo[4102].El XML no cumple el esquema. Falta informar campo obligatorio.");
  }
  const xmlNode* envelope = xmlDocGetRootElement(doc);
  const xmlNode* batch = FirstElement(Child(envelope, "Body"));
  if (batch == nullptr || Name(batch) != "RegFactuSistemaFacturacion") {
    request.error = "no RegFactuSistemaFacturacion in a SOAP body";
    xmlFreeDoc(doc);
    return Fault("Codigo[4102].El XML no cumple el esquema.");
  }
  xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(state_->schema);
  xmlSchemaSetValidStructuredErrors(validator, CollectError, &request.error);
  int rc = xmlSchemaValidateOneElement(validator, const_cast<xmlNode*>(batch));
  xmlSchemaFreeValidCtxt(validator);
  if (rc != 0) {
    if (request.error.empty()) request.error = "invalid";
    xmlFreeDoc(doc);
    return Fault("Codigo[4102].El XML no cumple el esquema. " + request.error);
  }
  request.valid = true;

  const xmlNode* obligado = Child(Child(batch, "Cabecera"), "ObligadoEmision");
  std::string lines;
  size_t correct = 0, total = 0;
  std::lock_guard lock(state_->mu);
  for (const xmlNode* c = batch->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || Name(c) != "RegistroFactura") continue;
    const xmlNode* record = FirstElement(c);
    bool alta = Name(record) == "RegistroAlta";
    const xmlNode* id = Child(record, "IDFactura");
    std::string emisor = Text(Child(id, alta ? "IDEmisorFactura" : "IDEmisorFacturaAnulada"));
    std::string number = Text(Child(id, alta ? "NumSerieFactura" : "NumSerieFacturaAnulada"));
    std::string date =
        Text(Child(id, alta ? "FechaExpedicionFactura" : "FechaExpedicionFacturaAnulada"));
    bool subsanacion = Text(Child(record, "Subsanacion")) == "S";
    std::string key = fmt::format("{}|{}|{}|{}", alta ? "A" : "N", emisor, number, date);
    ++total;
    std::string verdict;
    auto refusal = state_->refusals.find(number);
    if (refusal != state_->refusals.end() && !subsanacion) {
      verdict = fmt::format(
          "<tikR:EstadoRegistro>Incorrecto</tikR:EstadoRegistro><tikR:CodigoErrorRegistro>{}"
          "</tikR:CodigoErrorRegistro><tikR:DescripcionErrorRegistro>{}</"
          "tikR:DescripcionErrorRegistro>",
          refusal->second.first, Escape(refusal->second.second));
    } else if (state_->held.contains(key) && !subsanacion) {
      ++state_->duplicates;
      verdict =
          "<tikR:EstadoRegistro>Incorrecto</tikR:EstadoRegistro><tikR:CodigoErrorRegistro>3000"
          "</tikR:CodigoErrorRegistro><tikR:DescripcionErrorRegistro>Registro de facturación "
          "duplicado."
          "</"
          "tikR:DescripcionErrorRegistro><tikR:RegistroDuplicado><tik:IdPeticionRegistroDuplicado>"
          "202701010001</tik:IdPeticionRegistroDuplicado><tik:EstadoRegistroDuplicado>Correcta"
          "</tik:EstadoRegistroDuplicado></tikR:RegistroDuplicado>";
    } else {
      state_->held.insert(key);
      ++correct;
      verdict = "<tikR:EstadoRegistro>Correcto</tikR:EstadoRegistro>";
    }
    lines += fmt::format(
        "<tikR:RespuestaLinea><tikR:IDFactura><tik:IDEmisorFactura>{}</tik:IDEmisorFactura>"
        "<tik:NumSerieFactura>{}</tik:NumSerieFactura><tik:FechaExpedicionFactura>{}"
        "</tik:FechaExpedicionFactura></tikR:IDFactura><tikR:Operacion><tik:TipoOperacion>{}"
        "</tik:TipoOperacion></tikR:Operacion>{}</tikR:RespuestaLinea>",
        Escape(emisor), Escape(number), Escape(date), alta ? "Alta" : "Anulacion", verdict);
  }
  request.records = total;
  std::string estado = correct == total ? "Correcto"
                       : correct == 0   ? "Incorrecto"
                                        : "ParcialmenteCorrecto";
  std::string answer = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
      "xmlns:env=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><env:Header/><env:Body><tikR:RespuestaRegFactuSistemaFacturacion "
      "xmlns:tikR=\"{}\" "
      "xmlns:tik=\"{}\"><tikR:CSV>A-TEST{:010}</"
      "tikR:CSV><tikR:Cabecera><tik:ObligadoEmision><tik:NombreRazon>{}"
      "</tik:NombreRazon><tik:NIF>{}</tik:NIF></tik:ObligadoEmision></tikR:Cabecera>"
      "<tikR:TiempoEsperaEnvio>{}</tikR:TiempoEsperaEnvio><tikR:EstadoEnvio>{}</tikR:EstadoEnvio>{}"
      "</tikR:RespuestaRegFactuSistemaFacturacion></env:Body></env:Envelope>",
      kAnswerNs, kRecordNs, ++state_->csv, Escape(Text(Child(obligado, "NombreRazon"))),
      Escape(Text(Child(obligado, "NIF"))), state_->wait.count(), estado, lines);
  xmlFreeDoc(doc);
  return answer;
}

}  // namespace brivantelo::testing
